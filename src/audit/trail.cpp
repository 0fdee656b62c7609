#include "audit/trail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "audit/verify.hpp"
#include "core/crypto.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"

namespace zonewarden::audit {

namespace fs = core::fs;
using core::errorf;
using core::fail;
using core::Result;
using core::Status;

namespace {

bool isLinkErrno(int err) { return err == ELOOP || err == EMLINK; }  // EMLINK: FreeBSD's O_NOFOLLOW answer

Status checkKeyFile(const std::string& path, const struct stat& st) {
  if (fs::isSymlink(st)) return fail(fmt::format("audit key_file {} is a symlink; refusing", path));
  if (!fs::isRegular(st)) return fail(fmt::format("audit key_file {} is not a regular file", path));
  unsigned mode = fs::permBits(st);
  if (mode != 0600 && mode != 0400) {
    return fail(
        fmt::format("audit key_file {} must be mode 0600 or 0400, is {:#o} -- chmod 0600 the file", path, mode));
  }
  return {};
}

Status checkTrailFile(const std::string& path, const struct stat& st) {
  if (fs::isSymlink(st)) return fail(fmt::format("audit trail {} is a symlink; refusing", path));
  if (!fs::isRegular(st)) return fail(fmt::format("audit trail {} is not a regular file", path));
  if (fs::groupOrWorldWritable(st)) {
    return fail(
        fmt::format("audit trail {} is group- or world-writable (mode {:o}); refusing", path, fs::permBits(st)));
  }
  return {};
}

core::Error trailSysError(const std::string& path, const core::Error& cause) {
  return errorf("audit trail {}: {}", path, cause);
}

// Reads exactly n bytes at offset.
Status preadAll(int fd, char* out, std::size_t n, off_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fs::sysError("read", "", errno));
    if (got == 0) return fail("read: the file ended early (it is being changed)");
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return {};
}

// Where the last line of a trail of this size starts: just after the
// newline before the final one, or 0.
Result<off_t> lastLineStart(int fd, off_t size) {
  constexpr off_t kStep = 65536;
  std::string chunk;
  off_t pos = size - 1;  // the final newline; the search runs before it
  while (pos > 0) {
    off_t from = std::max<off_t>(0, pos - kStep);
    chunk.resize(static_cast<std::size_t>(pos - from));
    if (auto st = preadAll(fd, chunk.data(), chunk.size(), from); !st) return fail(st.error());
    if (auto nl = chunk.rfind('\n'); nl != std::string::npos) return from + static_cast<off_t>(nl) + 1;
    pos = from;
  }
  return 0;
}

// The number of lines of a trail of this size, read in bounded memory.
Result<std::uint64_t> countLines(int fd, off_t size) {
  constexpr std::size_t kStep = 1 << 20;
  std::string chunk;
  std::uint64_t n = 0;
  for (off_t at = 0; at < size;) {
    chunk.resize(static_cast<std::size_t>(std::min<off_t>(kStep, size - at)));
    if (auto st = preadAll(fd, chunk.data(), chunk.size(), at); !st) return fail(st.error());
    n += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    at += static_cast<off_t>(chunk.size());
  }
  return n;
}

// The trail's head: its number of lines and the "entryHash" of its last
// line ("" for an empty trail), after checking that the line is complete
// and is an entry.
Result<Head> lastEntryHash(int fd, const std::string& path) {
  auto st = fs::fstat(fd);
  if (!st) return fail(trailSysError(path, st.error()));
  off_t size = st->st_size;
  if (size == 0) return Head{};
  auto repair = [&](off_t at, std::string_view what) {
    return fail(
        fmt::format("audit trail {}: the last line, at byte {}, {}; the service never repairs a trail: check it with "
                    "\"zonewarden audit-verify -trail {}\", then mend the file or move it aside",
                    path, at, what, path));
  };
  char last = 0;
  if (auto ok = preadAll(fd, &last, 1, size - 1); !ok) return fail(trailSysError(path, ok.error()));
  auto start = lastLineStart(fd, size);
  if (!start) return fail(trailSysError(path, start.error()));
  if (last != '\n') return repair(*start, "has no final newline (a write was cut short)");
  std::size_t len = static_cast<std::size_t>(size - 1 - *start);
  if (len + 1 > kMaxLine) return repair(*start, fmt::format("is over the {}-byte limit of a line", kMaxLine));
  std::string line(len, '\0');
  if (auto ok = preadAll(fd, line.data(), len, *start); !ok) return fail(trailSysError(path, ok.error()));
  auto hashes = checkLine(line);
  if (!hashes) return repair(*start, "is not an audit entry: " + hashes.error().message());
  auto lines = countLines(fd, size);
  if (!lines) return fail(trailSysError(path, lines.error()));
  return Head{*lines, std::move(hashes->entryHash)};
}

// Opens the trail for appending; creates it exclusively (then mode 0600
// whatever the umask, its directory flushed) when it is missing.
Result<fs::Fd> openForAppend(const std::string& path) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    fs::Fd owned(fd);
    if (::fchmod(fd, 0600) != 0) return fail(fs::sysError("chmod", path, errno));
    // The new name itself must survive a crash, like the entries after it.
    if (auto st = fs::syncDir(fs::dirName(path)); !st) return fail(st.error());
    return owned;
  }
  if (errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  if (fd < 0) return fail(fs::sysError("open", path, errno));
  return fs::Fd(fd);
}

// The status checks on what was opened (a link refused by the open counts
// as a link), then the last line.
Result<Head> checkOpened(Result<fs::Fd>& fd, const std::string& path) {
  if (!fd) {
    if (isLinkErrno(fd.error().sysErrno())) return fail(fmt::format("audit trail {} is a symlink; refusing", path));
    return fail(trailSysError(path, fd.error()));
  }
  auto st = fs::fstat(fd->get());
  if (!st) return fail(trailSysError(path, st.error()));
  if (auto ok = checkTrailFile(path, *st); !ok) return fail(ok.error());
  return lastEntryHash(fd->get(), path);
}

// The trail opened for appending and the head its chain continues from.
Result<std::pair<fs::Fd, Head>> openAppending(const std::string& path) {
  // Judged before the open too, so a directory or a FIFO gets its own
  // message rather than the open's.
  if (auto st = fs::lstat(path); st) {
    if (auto ok = checkTrailFile(path, *st); !ok) return fail(ok.error());
  }
  auto fd = openForAppend(path);
  auto prev = checkOpened(fd, path);
  if (!prev) return fail(prev.error());
  return std::pair{std::move(*fd), std::move(*prev)};
}

}  // namespace

Result<std::string> LoadKey(const std::string& path) {
  auto key = fs::readVerified(path, [&](const struct stat& st) { return checkKeyFile(path, st); });
  if (!key) {
    if (key.error().sysErrno() != 0) return fail(errorf("audit key_file {}: {}", path, key.error()));
    return fail(key.error());
  }
  if (key->size() < kMinKeyBytes || key->size() > kMaxKeyBytes) {
    std::size_t n = key->size();
    core::crypto::wipe(*key);
    return fail(
        fmt::format("audit key_file {} holds {} bytes; it must hold {} to {} (for example, run: "
                    "head -c 32 /dev/urandom > {})",
                    path, n, kMinKeyBytes, kMaxKeyBytes, path));
  }
  return key;
}

Result<std::shared_ptr<Sink>> OpenTrail(const std::string& path, std::string key) {
  auto opened = openAppending(path);
  if (!opened) {
    core::crypto::wipe(key);
    return fail(opened.error());
  }
  return std::make_shared<Sink>(std::move(opened->first), path, std::move(opened->second), std::move(key));
}

Status CheckTrail(const std::string& path) {
  auto st = fs::lstat(path);
  if (!st && st.error().sysErrno() == ENOENT) {
    // Created at start-up; its directory must be there.
    auto dir = fs::stat(fs::dirName(path));
    if (!dir) return fail(trailSysError(path, dir.error()));
    if (!fs::isDir(*dir)) return fail(fmt::format("audit trail {}: {} is not a directory", path, fs::dirName(path)));
    return {};
  }
  if (!st) return fail(trailSysError(path, st.error()));
  if (auto ok = checkTrailFile(path, *st); !ok) return fail(ok.error());
  auto fd = fs::openNoFollow(path);
  auto prev = checkOpened(fd, path);
  if (!prev) return fail(prev.error());
  return {};
}

Status Check(const std::string& trail, const std::string& keyFile) {
  auto key = LoadKey(keyFile);
  if (!key) return fail(key.error());
  core::crypto::wipe(*key);
  return CheckTrail(trail);
}

}  // namespace zonewarden::audit
