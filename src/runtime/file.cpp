#include "runtime/file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/format.hpp"
#include "core/fs.hpp"

namespace zonewarden::runtime {

namespace fs = core::fs;
using core::Error;
using core::errorf;
using core::fail;
using core::Result;
using core::Status;

namespace {

// Every save goes through the one temporary name, so two saves must never
// overlap; a process-wide lock also covers two spellings of one path.
std::mutex saveMu;

// Checked on the path's status and again on the opened file, so a file
// swapped in between is judged by what is actually read.
Status checkFile(const std::string& path, const struct stat& st) {
  if (fs::isSymlink(st)) return fail(fmt::format("runtime {} is a symlink; refusing", path));
  if (!fs::isRegular(st)) return fail(fmt::format("runtime {} is not a regular file", path));
  if ((st.st_mode & 077) != 0)
    return fail(fmt::format("runtime {} must be mode 0600 (got {:o})", path, fs::permBits(st)));
  return {};
}

// Read failures come back as the system reports them ("open PATH: ...").
Result<std::string> readChecked(const std::string& path) {
  return fs::readVerified(path, [&](const struct stat& st) { return checkFile(path, st); });
}

// The file's data must reach stable storage before the rename: otherwise a
// power cut can leave an empty runtime.json, which the service then refuses.
Status writeTemp(const std::string& tmp, const std::string& data) {
  // PATH.tmp, truncated or created with mode 0600.
  auto fd = fs::openTruncNoFollow(tmp, 0600);
  if (!fd) return fail(fd.error());
  if (auto ok = fs::writeAll(fd->get(), data); !ok) return fail(fs::sysError("write", tmp, ok.error().sysErrno()));
  // From here on a failure removes the temporary file, so that neither a
  // left-over with a wider mode nor data of unknown durability lingers.
  auto discard = [&](Error e) -> Status {
    (void)fd->close();
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd->get(), 0600) != 0) return discard(fs::sysError("chmod", tmp, errno));
  if (auto ok = fs::sync(fd->get()); !ok) return discard(fs::sysError("sync", tmp, ok.error().sysErrno()));
  if (auto ok = fd->close(); !ok) return discard(fs::sysError("close", tmp, ok.error().sysErrno()));
  return {};
}

}  // namespace

Result<State> Load(const std::string& path) {
  if (path.empty()) return fail("runtime path is empty");
  auto st = fs::lstat(path);
  if (!st) {
    if (st.error().sysErrno() == ENOENT) return Defaults();
    return fail(errorf("runtime {}: {}", path, st.error()));
  }
  if (auto ok = checkFile(path, *st); !ok) return fail(ok.error());
  auto text = readChecked(path);
  if (!text) return fail(text.error());
  auto s = decode(*text);
  if (!s) return fail(errorf("runtime {}: {}", path, s.error()));
  if (auto ok = s->Validate(); !ok) return fail(ok.error());
  return s;
}

Status Save(const std::string& path, const State& state) {
  State s = state;
  if (auto ok = s.Validate(); !ok) return fail(ok.error());
  std::string data = encodeIndented(s);
  std::string tmp = path + ".tmp";

  std::lock_guard lock(saveMu);
  if (auto ok = writeTemp(tmp, data); !ok) return ok;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(errorf("rename {} {}: {}", tmp, path, Error::fromErrno(errno)));
  }
  return fs::syncDir(fs::dirName(path));
}

}  // namespace zonewarden::runtime
