// File helpers for material the service examines before use: status without
// following links, no-follow and exclusive opens, mode and owner checks,
// atomic replacement. POSIX only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zonewarden::core::fs {

// Owns a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  Status close();

 private:
  int fd_ = -1;
};

// lstat/stat/fstat; errors carry the errno and the system's message, e.g.
// "lstat /etc/x: no such file or directory".
Result<struct stat> lstat(const std::string& path);
Result<struct stat> stat(const std::string& path);
Result<struct stat> fstat(int fd);
// fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW): the status of an entry of an
// opened directory, without following a link; errors name `name`.
Result<struct stat> lstatAt(int dirfd, const std::string& name);

inline unsigned permBits(const struct stat& st) { return st.st_mode & 0777; }
inline bool isSymlink(const struct stat& st) { return S_ISLNK(st.st_mode); }
inline bool isRegular(const struct stat& st) { return S_ISREG(st.st_mode); }
inline bool isDir(const struct stat& st) { return S_ISDIR(st.st_mode); }
// Any of the group-write or other-write bits.
inline bool groupOrWorldWritable(const struct stat& st) { return (st.st_mode & 022) != 0; }

// "op path: system message" ("op: ..." without a path), with the errno
// kept in the cause: the form of every error of this module.
Error sysError(std::string_view op, std::string_view path, int err);

// open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); a link fails
// with ELOOP (or EMLINK on FreeBSD). O_NONBLOCK keeps a FIFO put in place of
// a file from blocking; callers fstat the result and insist on a regular file.
// Errors read "open PATH: ...".
Result<Fd> openNoFollow(const std::string& path);
// openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
// errors read "open NAME: ...".
Result<Fd> openAtNoFollow(int dirfd, const std::string& name);
// open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC).
Result<Fd> openDirNoFollow(const std::string& path);
// Creates a new file: O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
// then fchmod to exactly `mode` whatever the umask. An existing entry, a
// dangling link included, fails with EEXIST.
Result<Fd> createExclusive(const std::string& path, mode_t mode = 0600);
Result<Fd> createExclusiveAt(int dirfd, const std::string& name, mode_t mode = 0600);
// Opens for writing, truncating or creating with `mode` (less the umask):
// O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC. A link
// at path is refused rather than written through; O_NONBLOCK keeps a FIFO
// there from stalling the caller. Errors read "open PATH: ...".
Result<Fd> openTruncNoFollow(const std::string& path, mode_t mode);

// Names of the entries of an opened directory, without "." and "..", in
// the order the system returns them. The descriptor stays open and usable.
Result<std::vector<std::string>> listDir(int dirfd);

// unlink / unlinkat of a file (not a directory).
Status remove(const std::string& path);
Status removeAt(int dirfd, const std::string& name);

// Reads the whole file from fd (from its current offset). With a limit, at
// most limit+1 bytes are read so the caller can tell "over the limit".
Result<std::string> readAll(int fd, std::size_t limit = std::string::npos);

// Opens path, following links (for public material such as certificate
// bundles), lets `check`, when given, judge the status of what was opened,
// and reads the whole file. Failures read "open PATH: ..." or "read PATH:
// ...", with the errno kept. The open does not wait for a writer when the
// path is a FIFO.
Result<std::string> readFile(const std::string& path,
                             const std::function<Status(const struct stat&)>& check = nullptr);

// Opens path without following a link, lets `check` judge the status of
// what was actually opened, and reads the whole file; a file swapped in
// after an earlier status query is thus judged by what is read. A link at
// the path is shown to `check` as a symbolic-link status, so the caller's
// own refusal applies. System failures come back with their errno; a read
// failure as "read PATH: ...".
Result<std::string> readVerified(const std::string& path, const std::function<Status(const struct stat&)>& check);
Status writeAll(int fd, std::string_view data);
// fsync on the descriptor.
Status sync(int fd);
// fsync on the directory at path (after a rename in it).
Status syncDir(const std::string& dir);

// Platform path join: "a" + "/" + "b", without doubling a separator.
std::string join(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Absolute form of path against the current directory, lexically cleaned
// (Go's filepath.Abs).
Result<std::string> absPath(std::string_view path);
std::string clean(std::string_view path);

}  // namespace zonewarden::core::fs
