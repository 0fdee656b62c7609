// `zonewarden audit-verify -trail PATH [-key_file PATH] [-head N:HASH]`:
// checks a whole trail, line by line in bounded memory, without the service
// running; with the key, every line's seal too; with a head the service
// logged, that the trail still reaches it unchanged.
#include <fcntl.h>

#include <cerrno>
#include <ostream>

#include "audit/entry.hpp"
#include "audit/trail.hpp"
#include "audit/verify.hpp"
#include "cmd/zonewarden/commands.hpp"
#include "core/flags.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/crypto.hpp"

namespace zonewarden::cmd {

namespace {

// "N:HASH" as the service logs it ("audit: head N entries HASH").
bool parseHead(std::string_view text, audit::VerifyOptions& opt) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::uint64_t n = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::string_view hash = text.substr(colon + 1);
  if (n == 0 || hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  opt.headEntries = n;
  opt.headHash.assign(hash);
  return true;
}

}  // namespace

int runAuditVerify(const std::vector<std::string>& args, const IO& io) {
  std::string trail, keyFile, head;
  core::flags::FlagSet flags("audit-verify");
  flags.setOutput(io.err);
  flags.stringVar(trail, "trail", "", "audit trail to check");
  flags.stringVar(keyFile, "key_file", "", "the trail's key: check every line's seal");
  flags.stringVar(head, "head", "", "N:HASH from the log line \"audit: head N entries HASH\"");
  if (!flags.parse(args)) return 2;
  if (trail.empty()) {
    io.err << "audit-verify requires -trail\n" << std::flush;
    return 2;
  }
  audit::VerifyOptions opt;
  if (!head.empty() && !parseHead(head, opt)) {
    io.err << "audit-verify: -head takes N:HASH, a count of entries and a 64-character entryHash\n" << std::flush;
    return 2;
  }
  if (!keyFile.empty()) {
    auto key = audit::LoadKey(keyFile);
    if (!key) return failed(io, key.error());
    opt.sealKey = audit::sealKey(*key);
    core::crypto::wipe(*key);
  }
  // Read only, so a copy or a rotated file may be checked wherever it is.
  core::fs::Fd fd(::open(trail.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(io, core::fs::sysError("open", trail, errno));
  auto r = audit::Verify(fd.get(), opt);
  core::crypto::wipe(opt.sealKey);
  if (!r) return failed(io, core::errorf("{}: {}", trail, r.error()));
  if (!r->ok()) {
    return failed(io, fmt::format("{}: line {} (byte {}) breaks the chain: {}; the {} entries before it are intact",
                                  trail, r->badLine, r->badOffset, r->why, r->entries));
  }
  if (r->entries == 0) {
    io.out << trail << ": no entries\n" << std::flush;
  } else {
    io.out << fmt::format("{}: {} entries, chain intact{}{}, last entryHash {}\n", trail, r->entries,
                          keyFile.empty() ? "" : ", every seal valid", opt.headEntries == 0 ? "" : ", head matches",
                          r->lastHash)
           << std::flush;
  }
  return 0;
}

}  // namespace zonewarden::cmd
