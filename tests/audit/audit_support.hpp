// Helpers of the audit tests: a sink over a file of a temporary directory,
// the lines of a trail, and an entry hash computed without the verifier.
#pragma once

#include <fcntl.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audit/sink.hpp"
#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "support/tempdir.hpp"

namespace zonewarden::audit::test {

inline std::shared_ptr<Sink> sinkAt(const std::string& path, Head head = {}, std::string key = "k") {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return std::make_shared<Sink>(core::fs::Fd(fd), path, std::move(head), std::move(key));
}

// The lines of a trail without their newlines.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The hash a line should carry: SHA-256 of prev and the line with the text
// ,"entryHash":"<64 hex>" cut out, and the ,"seal":"<64 hex>" after it.
inline std::string recompute(const std::string& prev, const std::string& line) {
  const std::string key = ",\"entryHash\":\"", seal = ",\"seal\":\"";
  auto at = line.find(key);
  if (at == std::string::npos) return "no entryHash";
  std::size_t end = at + key.size() + 64 + 1;
  if (line.compare(end, seal.size(), seal) == 0) end += seal.size() + 64 + 1;
  std::string stripped = line.substr(0, at) + line.substr(end);
  return core::crypto::hex(core::crypto::sha256(prev + stripped));
}

inline std::string writeTrail(const zonewarden::test::TempDir& dir, const std::string& name, int n) {
  std::string path = dir.path(name);
  auto s = sinkAt(path);
  for (int i = 0; i < n; ++i) {
    Entry e = New("tool" + std::to_string(i), "tool", "tool" + std::to_string(i), "success");
    if (!s->Write(e)) return "";
  }
  return path;
}

}  // namespace zonewarden::audit::test
