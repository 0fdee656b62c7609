#include "support/tempdir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zonewarden::test {
namespace {

std::string sysMsg(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Depth-first removal that never follows links and first makes each
// directory searchable and writable, so tightened modes cannot keep files
// behind when the tests run without root.
void removeAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
      for (const auto& n : names) removeAll(path + "/" + n);
    }
    ::rmdir(path.c_str());
    return;
  }
  ::unlink(path.c_str());
}

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/zw-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << sysMsg("mkdtemp", tmpl);
    return;
  }
  root_ = tmpl;
}

TempDir::~TempDir() {
  if (!root_.empty()) removeAll(root_);
}

std::string TempDir::path(std::string_view rel) const {
  if (!rel.empty() && rel[0] == '/') return std::string(rel);
  return root_ + "/" + std::string(rel);
}

std::string TempDir::writeFile(std::string_view rel, std::string_view content, mode_t mode) const {
  std::string p = path(rel);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << sysMsg("open", p);
    return p;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      ADD_FAILURE() << sysMsg("write", p);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  chmod(p, mode);
  return p;
}

std::string TempDir::mkdir(std::string_view rel, mode_t mode) const {
  std::string p = path(rel);
  if (::mkdir(p.c_str(), 0700) != 0) ADD_FAILURE() << sysMsg("mkdir", p);
  chmod(p, mode);
  return p;
}

std::string TempDir::symlink(std::string_view target, std::string_view rel) const {
  std::string p = path(rel);
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) ADD_FAILURE() << sysMsg("symlink", p);
  return p;
}

void TempDir::chmod(std::string_view rel, mode_t mode) const {
  std::string p = path(rel);
  if (::chmod(p.c_str(), mode) != 0) ADD_FAILURE() << sysMsg("chmod", p);
}

void TempDir::chown(std::string_view rel, uid_t uid, gid_t gid) const {
  std::string p = path(rel);
  if (::lchown(p.c_str(), uid, gid) != 0) ADD_FAILURE() << sysMsg("lchown", p);
}

std::string TempDir::read(std::string_view rel) const {
  std::string p = path(rel);
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << sysMsg("open", p);
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempDir::exists(std::string_view rel) const {
  struct stat st {};
  return ::lstat(path(rel).c_str(), &st) == 0;
}

std::vector<std::string> TempDir::list(std::string_view rel) const {
  std::string p = rel.empty() ? root_ : path(rel);
  std::vector<std::string> names;
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << sysMsg("opendir", p);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

uid_t otherUid() { return ::geteuid() == 4242 ? 4243 : 4242; }

}  // namespace zonewarden::test
