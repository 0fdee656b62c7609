/*
 * Checks a token directory and every directory above it before anything in it is read or written.
 * checkRegistryDir makes the configured path absolute, refuses it when resolving symbolic links
 * changes it, opens it and checks the open handle: a directory, not group- or world-writable,
 * owned by the effective uid. checkParent then walks upward from it, passing each ancestor to
 * checkAncestor, which uses lstat so that a symlink ancestor is seen rather than followed. The
 * open handle goes back with the path, so callers work on the directory that was checked.
 */
#include "auth/agents/dir_checks.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/format.hpp"

namespace zonewarden::auth::agents {
namespace {

using core::errorf;
using core::fail;

// The path with every symbolic link resolved.
core::Result<std::string> resolveLinks(const std::string& path) {
  // realpath given a null buffer allocates its result with malloc, so the unique_ptr frees it on
  // every return; a null result means failure, with errno set.
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(path.c_str(), nullptr), &std::free);
  if (!out) return fail(core::fs::sysError("realpath", path, errno));
  return std::string(out.get());
}

}  // namespace

// Compares the owner only; the file's type and mode are checked by the callers.
core::Status ownedBy(const struct stat& st, uid_t uid, std::string_view label) {
  // struct stat always carries the owner, so the owner cannot be unknown
  // here; root gets no exception unless the service itself runs as root.
  if (st.st_uid != uid) {
    return fail(fmt::format("{} is owned by uid {}, not {}: chown that path to uid {}, or run as the owning user",
                            label, st.st_uid, uid, uid));
  }
  return {};
}

// An ancestor passes when it is a real directory, is not group- or world-writable unless sticky,
// and is owned by root or uid. For example, /tmp at 01777 owned by root passes, and a 0775
// directory without the sticky bit fails on writability.
core::Status checkAncestor(const std::string& path, uid_t uid) {
  auto st = core::fs::lstat(path);
  if (!st) return fail(errorf("cannot check ancestor {} of the agent token directory: {}", path, st.error()));
  if (core::fs::isSymlink(*st)) {
    return fail(fmt::format(
        "ancestor {} of the agent token directory is a symlink: whoever controls it controls where the token "
        "directory resolves -- replace the symlink with a real directory, or set agent_token_dir to a path with no "
        "symlink ancestors",
        path));
  }
  if (!core::fs::isDir(*st)) {
    return fail(fmt::format("ancestor {} of the agent token directory is not a directory", path));
  }
  // In a sticky directory only an entry's owner, the directory's owner or root may rename or
  // delete the entry, so a writable sticky ancestor is accepted.
  if (core::fs::groupOrWorldWritable(*st) && (st->st_mode & S_ISVTX) == 0) {
    return fail(fmt::format(
        "ancestor {} of the agent token directory is group- or world-writable ({:#o}) and not sticky: a directory on "
        "the path could be renamed away and replaced -- chmod 0755 {} (or chmod +t {})",
        path, core::fs::permBits(*st), path, path));
  }
  if (st->st_uid != 0 && st->st_uid != uid) {
    return fail(fmt::format(
        "ancestor {} of the agent token directory is owned by uid {}, not root or this process ({}): its owner "
        "could rename a path component away and replace it -- chown root {} or chown {} {}",
        path, st->st_uid, uid, path, uid, path));
  }
  return {};
}

core::Status checkParent(std::string_view path) {
  auto abs = core::fs::absPath(path);
  if (!abs) return fail(errorf("cannot resolve agent token directory {}: {}", path, abs.error()));
  // The effective uid, the one whose files and directories are accepted.
  const uid_t uid = ::geteuid();
  std::string cur = *abs;
  for (;;) {
    std::string parent = core::fs::dirName(cur);
    // Stops once dirName returns its argument unchanged. For /var/lib/zw, /var/lib, /var and "/"
    // are checked, then dirName("/") is "/".
    if (parent == cur) return {};
    if (auto ok = checkAncestor(parent, uid); !ok) return ok;
    cur = std::move(parent);
  }
}

core::Result<CheckedDir> checkRegistryDir(std::string_view dir) {
  auto real = core::fs::absPath(dir);  // absolute and already clean
  if (!real) return fail(errorf("cannot resolve agent token directory {}: {}", dir, real.error()));
  auto resolved = resolveLinks(*real);
  if (!resolved) return fail(errorf("cannot resolve agent token directory {}: {}", dir, resolved.error()));
  // Any component of the clean absolute path that is a symbolic link, the last one included, makes
  // the resolved path differ.
  if (*resolved != *real) {
    return fail(
        fmt::format("agent token directory {} resolves through a symlink to {}: set agent_token_dir to the real path",
                    *real, *resolved));
  }
  // Opened without O_DIRECTORY so that a file in its place is reported as
  // "not a directory" below rather than as a bare system error.
  auto fd = core::fs::openNoFollow(*real);
  if (!fd) return fail(errorf("agent token directory {}: {}", dir, fd.error()));
  // Every check below reads fstat of the open handle, not the path, so it describes the directory
  // the handle refers to.
  auto st = core::fs::fstat(fd->get());
  if (!st) return fail(errorf("agent token directory {}: {}", dir, st.error()));
  if (!core::fs::isDir(*st)) return fail(fmt::format("agent token directory {} is not a directory", dir));
  // Unlike an ancestor, the token directory is refused when it is writable by group or world even
  // if it is sticky.
  if (core::fs::groupOrWorldWritable(*st)) {
    return fail(fmt::format("agent token directory {} must not be group- or world-writable, is {:#o} -- chmod 0700 {}",
                            dir, core::fs::permBits(*st), dir));
  }
  if (auto ok = ownedBy(*st, ::geteuid(), fmt::format("agent token directory {}", dir)); !ok) return fail(ok.error());
  // Ancestors are checked only after the directory itself has passed.
  if (auto ok = checkParent(*real); !ok) return fail(ok.error());
  // The path returned is the one already shown equal to its resolved form.
  return CheckedDir{std::move(*fd), std::move(*real)};
}

}  // namespace zonewarden::auth::agents
