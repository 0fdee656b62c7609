/*
 * Wraps POSIX file calls so that a failure becomes a sysError ("op path: message", errno kept as
 * the cause), repeating calls interrupted by EINTR where that is allowed. Every open goes through
 * openWith, which adds O_CLOEXEC, and Fd owns the descriptor it returns and closes it when
 * dropped. readFile and readVerified open first, let the caller's check judge the fstat of what
 * was opened, then read it whole. The path helpers at the end are lexical, and only absPath
 * consults the system, for the current directory.
 */
#include "core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "core/format.hpp"

namespace zonewarden::core::fs {
namespace {

// shown is the name put in the error and is kept apart from the path opened; an interrupted open
// is retried until it succeeds or fails for another reason.
Result<Fd> openWith(std::string_view op, const std::string& shown, int dirfd, const std::string& path, int flags,
                    mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(sysError(op, shown, errno));
  return Fd(fd);
}

}  // namespace

Error sysError(std::string_view op, std::string_view path, int err) {
  if (path.empty()) return errorf("{}: {}", op, Error::fromErrno(err));
  return errorf("{} {}: {}", op, path, Error::fromErrno(err));
}

// The self-check keeps a self-move from closing the descriptor it keeps; otherwise the old
// descriptor is closed and o is left at -1.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Status Fd::close() {
  if (fd_ < 0) return {};
  // Releasing first means the destructor never closes the number again, even when this close
  // fails.
  int fd = release();
  // close is not retried on EINTR: the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return fail(sysError("close", "", errno));
  return {};
}

Result<struct stat> lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("lstat", path, errno));
  return st;
}

Result<struct stat> stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  return st;
}

Result<struct stat> fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("fstat", "", errno));
  return st;
}

Result<struct stat> lstatAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError("lstat", name, errno));
  return st;
}

Result<Fd> openNoFollow(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted in place of a file from blocking the
  // open; callers check that the result is a regular file.
  return openWith("open", path, AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
}

Result<Fd> openAtNoFollow(int dirfd, const std::string& name) {
  return openWith("open", name, dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
}

Result<Fd> openDirNoFollow(const std::string& path) {
  return openWith("open", path, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
}

Result<Fd> openTruncNoFollow(const std::string& path, mode_t mode) {
  return openWith("open", path, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, mode);
}

Result<Fd> createExclusive(const std::string& path, mode_t mode) {
  return createExclusiveAt(AT_FDCWD, path, mode);
}

Result<Fd> createExclusiveAt(int dirfd, const std::string& name, mode_t mode) {
  auto fd = openWith("open", name, dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return fd;
  // The umask may have narrowed the mode; the file must carry exactly the
  // mode asked for.
  if (::fchmod(fd->get(), mode) != 0) {
    // errno is saved before unlinkat can overwrite it; the new file is removed so a failed create
    // leaves no entry, and a failure of that unlink is ignored.
    int err = errno;
    ::unlinkat(dirfd, name.c_str(), 0);
    return fail(sysError("chmod", name, err));
  }
  return fd;
}

Result<std::vector<std::string>> listDir(int dirfd) {
  // fdopendir takes over the descriptor it is given, so it gets a copy.
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(sysError("readdir", "", errno));
  // The duplicate shares dirfd's file offset, so the rewind below lists from the first entry even
  // if dirfd was read before; closedir closes only the copy.
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int err = errno;
    ::close(copy);
    return fail(sysError("readdir", "", err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // A null readdir means either the end or an error; clearing errno first is what tells them
    // apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(sysError("readdir", "", err));
  return names;
}

Status remove(const std::string& path) { return removeAt(AT_FDCWD, path); }

Status removeAt(int dirfd, const std::string& name) {
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return fail(sysError("remove", name, errno));
  return {};
}

Result<std::string> readAll(int fd, std::size_t limit) {
  std::string out;
  // With limit 10, cap is 11, so an 11-byte result shows the file is over the limit without
  // reading the rest; with no limit cap stays npos and the loop runs to end of file.
  std::size_t cap = limit == std::string::npos ? std::string::npos : limit + 1;
  char buf[16384];
  while (out.size() < cap) {
    std::size_t want = std::min(sizeof buf, cap - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", "", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// The text of the open file at path, once check (when given) has passed
// its status.
Result<std::string> readChecked(int fd, const std::string& path,
                                const std::function<Status(const struct stat&)>& check) {
  if (check) {
    auto st = fstat(fd);
    if (!st) return fail(st.error());
    if (auto ok = check(*st); !ok) return fail(ok.error());
  }
  auto text = readAll(fd);
  // readAll's error names no path, so the error is rebuilt around path while keeping its errno.
  if (!text) return fail(sysError("read", path, text.error().sysErrno()));
  return text;
}

}  // namespace

Result<std::string> readFile(const std::string& path, const std::function<Status(const struct stat&)>& check) {
  // Unlike readVerified this follows links; O_NONBLOCK keeps a FIFO at path from blocking the
  // open.
  auto fd = openWith("open", path, AT_FDCWD, path, O_RDONLY | O_NONBLOCK, 0);
  if (!fd) return fail(fd.error());
  return readChecked(fd->get(), path, check);
}

Result<std::string> readVerified(const std::string& path, const std::function<Status(const struct stat&)>& check) {
  auto fd = openNoFollow(path);
  if (!fd) {
    // When the no-follow open fails because path is a link, check is shown a made-up link status
    // so the caller's own refusal is returned; if check accepts it, the open error comes back
    // instead.
    int err = fd.error().sysErrno();
    // A link that appeared after the caller's status query (EMLINK is FreeBSD's answer).
    if (err == ELOOP || err == EMLINK) {
      struct stat link {};
      link.st_mode = S_IFLNK | 0777;
      if (auto ok = check(link); !ok) return fail(ok.error());
    }
    return fail(fd.error());
  }
  return readChecked(fd->get(), path, check);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", "", errno));
    }
    // A short write drops only what was written, and the loop sends the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status sync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(sysError("sync", "", errno));
  return {};
}

Status syncDir(const std::string& dir) {
  auto fd = openDirNoFollow(dir);
  if (!fd) return fail(fd.error());
  int rc;
  do {
    rc = ::fsync(fd->get());
  } while (rc != 0 && errno == EINTR);
  // Some file systems refuse fsync on a directory; the rename itself has
  // still happened, so only real I/O errors count.
  if (rc != 0 && errno != EINVAL && errno != ENOTSUP) return fail(sysError("sync", dir, errno));
  return {};
}

// Example: "a//b/./../c" gives parts a, b; "." is skipped, ".." pops b, then c gives "a/c".
// "/../x" gives "/x", "../x" stays "../x", and an empty result becomes ".".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the previous real component; on a relative path with nothing to cancel it is
      // kept, and at the root it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  // Two empty parts give "" rather than clean's ".".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return clean(s);
}

std::string dirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets clean handle the root: "/x" gives "/", and "a/b/" gives "a/b".
  return clean(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return clean(path);
  std::vector<char> buf(PATH_MAX);
  // The buffer doubles from PATH_MAX for as long as getcwd reports ERANGE; any other error is
  // returned.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return fail(sysError("getwd", "", errno));
    buf.resize(buf.size() * 2);
  }
  // join cleans the result, so with the current directory "/srv/app", "../x" gives "/srv/x".
  return join(buf.data(), path);
}

}  // namespace zonewarden::core::fs
