// A temporary directory for tests that need real files: unique under /tmp,
// removed with everything in it when the fixture goes away, even after a
// test tightened modes. Helpers create entries with exact modes (set with
// chmod after creation, so the umask never interferes). Relative names are
// taken inside the directory; an absolute path is used as it is. A failing
// helper records a test failure.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace zonewarden::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return root_; }
  // root/rel (or rel itself when absolute).
  std::string path(std::string_view rel) const;

  // Creates or truncates the file, writes content, sets the mode.
  std::string writeFile(std::string_view rel, std::string_view content, mode_t mode = 0600) const;
  // Creates one directory (its parent must exist) with exactly this mode,
  // which may include the sticky bit.
  std::string mkdir(std::string_view rel, mode_t mode = 0700) const;
  // Creates a symbolic link at rel pointing to target (taken literally).
  std::string symlink(std::string_view target, std::string_view rel) const;
  void chmod(std::string_view rel, mode_t mode) const;
  // lchown: changes the link itself, never its target.
  void chown(std::string_view rel, uid_t uid, gid_t gid) const;
  // Whole content; empty with a test failure when unreadable.
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  // Names in the directory (root when rel is empty), sorted, without . and ..
  std::vector<std::string> list(std::string_view rel = "") const;

 private:
  std::string root_;
};

// A user id other than the effective one, for ownership tests (tests run
// as root, so chown to it works; it needs no password entry).
uid_t otherUid();

}  // namespace zonewarden::test
