#include "audit/sink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace zonewarden::audit {

namespace crypto = core::crypto;
namespace fs = core::fs;

Sink::Sink(fs::Fd f, std::string path, audit::Head head, std::string key)
    : f_(std::move(f)),
      path_(std::move(path)),
      prev_(head.hash),
      appended_(head.entries),
      durable_(std::move(head)),
      key_(std::move(key)),
      sealKey_(sealKey(key_)) {}

Sink::~Sink() {
  crypto::wipe(key_);
  crypto::wipe(sealKey_);
}

core::Status Sink::poison(core::Error err) {
  poisoned_ = std::move(err);
  flushed_.notify_all();  // writers waiting for a flush fail with it
  return core::fail(*poisoned_);
}

core::Status Sink::stillInPlace() const {
  auto open = fs::fstat(f_.get());
  if (!open) return core::fail(open.error());
  if (!fs::isRegular(*open)) return {};  // a device or a pipe (tests) has no place to lose
  if (open->st_nlink == 0) return core::fail("the open file has been deleted");
  auto named = fs::lstat(path_);
  if (!named) return core::fail(core::errorf("the path no longer names it: {}", named.error()));
  if (named->st_dev != open->st_dev || named->st_ino != open->st_ino) {
    return core::fail("the path now names another file");
  }
  return {};
}

core::Status Sink::Write(Entry& e) {
  std::unique_lock lock(mu_);
  if (auto st = append(e); !st) return st;
  return awaitDurable(lock, appended_);
}

core::Status Sink::append(Entry& e) {
  if (poisoned_) return core::fail(*poisoned_);
  if (closed_) return core::fail("audit: sink is closed");
  // Entries written on into a deleted file, or into one the path no longer
  // names, would be lost without a trace at the next start.
  if (auto st = stillInPlace(); !st) {
    core::logf("audit: AUDIT TRAIL REMOVED: {}: {}; no more entries are taken until the service restarts", path_,
               st.error());
    return poison(core::errorf("audit: trail {} was removed or replaced: {}", path_, st.error()));
  }
  auto line = e.Line(prev_, sealKey_);
  if (!line) return core::fail(line.error());
  if (line->size() + 1 > kMaxLine) {
    return core::fail(fmt::format("audit: entry {} is {} bytes, over the {} limit", e.ID, line->size(), kMaxLine));
  }
  line->push_back('\n');

  // One write call, so a line never reaches the file in pieces from two
  // calls; a short write counts as a failure.
  ssize_t n;
  do {
    n = ::write(f_.get(), line->data(), line->size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) != line->size()) {
    core::Error cause =
        n < 0 ? fs::sysError("write", path_, errno)
              : core::Error(fmt::format("write {}: short write ({} of {} bytes)", path_, n, line->size()));
    return poison(core::errorf("audit: trail may be truncated after a failed write: {}", cause));
  }
  // Later lines chain to this one at once: should its flush fail, the sink
  // takes no more lines, so nothing durable ever chains to a lost line.
  prev_ = e.EntryHash;
  ++appended_;
  return {};
}

core::Status Sink::awaitDurable(std::unique_lock<std::mutex>& lock, std::uint64_t seq) {
  while (durable_.entries < seq) {
    if (poisoned_) return core::fail(*poisoned_);
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    // This writer flushes for every line appended so far, its own and
    // those of the writers waiting; lines appended meanwhile wait for the
    // next flush.
    flushing_ = true;
    const audit::Head target{appended_, prev_};
    const int fd = f_.get();
    lock.unlock();
    auto st = flush(fd);
    lock.lock();
    flushing_ = false;
    if (!st) {
      return poison(core::errorf("audit: entry written but not durable: {}",
                                 fs::sysError("fsync", path_, st.error().sysErrno())));
    }
    const bool mark = target.entries / kHeadEvery != durable_.entries / kHeadEvery;
    durable_ = target;
    if (mark) logHeadLocked();
    flushed_.notify_all();
  }
  return {};
}

core::Status Sink::flush(int fd) const { return flush_ ? flush_(fd) : fs::sync(fd); }

std::string Sink::Digest(std::string_view data) const { return crypto::hex(crypto::hmacSha256(key_, data)); }

core::Status Sink::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // A flush in progress uses the descriptor without the lock.
  flushed_.wait(lock, [this] { return !flushing_; });
  return f_.close();
}

std::string Sink::Prev() const {
  std::lock_guard lock(mu_);
  return durable_.hash;
}

Head Sink::Head() const {
  std::lock_guard lock(mu_);
  return durable_;
}

void Sink::logHeadLocked() const {
  loggedEntries_ = durable_.entries;
  if (durable_.entries == 0) {
    core::logf("audit: head 0 entries");
  } else {
    core::logf("audit: head {} entries {}", durable_.entries, durable_.hash);
  }
  if (keep_) keep_(durable_);
}

void Sink::LogHead() const {
  std::lock_guard lock(mu_);
  logHeadLocked();
}

void Sink::LogHeadIfMoved() const {
  std::lock_guard lock(mu_);
  if (loggedEntries_ != durable_.entries) logHeadLocked();
}

bool Sink::Failed() const {
  std::lock_guard lock(mu_);
  return poisoned_.has_value();
}

}  // namespace zonewarden::audit
