#include "audit/sink.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/crypto.hpp"
#include "core/format.hpp"

namespace zonewarden::audit {

namespace crypto = core::crypto;
namespace fs = core::fs;

Sink::Sink(fs::Fd f, std::string path, std::string prev, std::string key)
    : f_(std::move(f)), path_(std::move(path)), prev_(std::move(prev)), key_(std::move(key)) {}

Sink::~Sink() { crypto::wipe(key_); }

core::Status Sink::Write(Entry& e) {
  std::lock_guard lock(mu_);
  if (poisoned_) return core::fail(*poisoned_);
  if (closed_) return core::fail("audit: sink is closed");
  auto line = e.Seal(prev_);
  if (!line) return core::fail(line.error());
  if (line->size() + 1 > kMaxLine) {
    return core::fail(core::format("audit: entry %s is %d bytes, over the %d limit", e.ID, line->size(), kMaxLine));
  }
  line->push_back('\n');

  // One write call, so a line never reaches the file in pieces from two
  // calls; a short write counts as a failure.
  ssize_t n;
  do {
    n = ::write(f_.get(), line->data(), line->size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) != line->size()) {
    core::Error cause = n < 0 ? fs::sysError("write", path_, errno)
                              : core::Error(core::format("write %s: short write (%d of %d bytes)", path_, n, line->size()));
    poisoned_ = core::errorf("audit: trail may be truncated after a failed write: %w", cause);
    return core::fail(*poisoned_);
  }
  if (auto st = fs::sync(f_.get()); !st) {
    poisoned_ = core::errorf("audit: entry written but not durable: %w",
                             fs::sysError("fsync", path_, st.error().sysErrno()));
    return core::fail(*poisoned_);
  }
  prev_ = e.EntryHash;
  return {};
}

std::string Sink::Digest(std::string_view data) const { return crypto::hex(crypto::hmacSha256(key_, data)); }

core::Status Sink::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return f_.close();
}

std::string Sink::Prev() const {
  std::lock_guard lock(mu_);
  return prev_;
}

}  // namespace zonewarden::audit
