#include "bootstrap/bootstrap.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ostream>

#include "auth/agents/issue.hpp"
#include "auth/agents/name.hpp"
#include "core/crypto.hpp"
#include "core/flags.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"

namespace zonewarden::bootstrap {
namespace {

using core::errorf;
using core::fail;

// The bare system error of an fs helper's error, for messages that name the
// path themselves.
const core::Error& sysCause(const core::Error& e) { return e.cause() != nullptr ? *e.cause() : e; }

// mkdir -p with mode 0700 for every directory it creates; existing
// directories are left as they are.
core::Status mkdirAll(const std::string& path) {
  if (auto st = core::fs::stat(path)) {
    if (core::fs::isDir(*st)) return {};
    return fail(core::fs::sysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = core::fs::dirName(path);
  if (parent != path) {
    if (auto ok = mkdirAll(parent); !ok) return ok;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    if (auto st = core::fs::lstat(path); st && core::fs::isDir(*st)) return {};
    return fail(core::fs::sysError("mkdir", path, err));
  }
  return {};
}

// Narrows the directory to 0700 through a handle opened without following
// a link, so a link planted in its place never redirects the chmod.
core::Status restrictDir(const std::string& path) {
  auto fd = core::fs::openDirNoFollow(path);
  if (!fd) return fail(std::move(fd.error()));
  if (::fchmod(fd->get(), 0700) != 0) return fail(core::fs::sysError("chmod", path, errno));
  return {};
}

// Undoes a failed hand-over: the out file (when created) and the token go.
core::Error rollBack(std::string_view adminDir, std::string_view name, const std::string& abs, core::Error e) {
  (void)core::fs::remove(abs);
  (void)auth::agents::Revoke(adminDir, name);
  return e;
}

// Places the secret in the new out file; if it cannot be placed there the
// token is revoked again.
core::Status writeOut(std::string_view adminDir, std::string_view name, const std::string& abs,
                      const std::string& secret, const detail::WriteSecret& write) {
  auto fd = core::fs::createExclusive(abs, 0600);
  if (!fd) {
    (void)auth::agents::Revoke(adminDir, name);
    return fail(errorf("could not create {} (registry rolled back): {}", abs, sysCause(fd.error())));
  }
  std::string content = secret + "\n";
  auto wrote = write(fd->get(), content);
  core::crypto::wipe(content);
  if (!wrote) {
    (void)fd->close();
    return fail(rollBack(adminDir, name, abs, errorf("write {}: {}", abs, sysCause(wrote.error()))));
  }
  // createExclusive set 0600 whatever the umask; setting it again through
  // the descriptor (never by path, which a link could redirect) confirms it.
  // A failure here leaves the token and the file: the secret is in place.
  if (::fchmod(fd->get(), 0600) != 0) {
    core::Error e = core::fs::sysError("chmod", abs, errno);
    (void)fd->close();
    return fail(std::move(e));
  }
  if (auto closed = fd->close(); !closed) {
    return fail(rollBack(adminDir, name, abs, errorf("close {}: {}", abs, sysCause(closed.error()))));
  }
  return {};
}

}  // namespace

namespace detail {

core::Status issueWith(std::string_view adminDir, std::string_view name, std::string_view out,
                       const WriteSecret& write) {
  if (auto ok = auth::agents::ValidateName(name); !ok) return ok;
  if (out.empty()) return fail("out file is required; the secret is not printed");
  const std::string dir(adminDir);
  if (auto ok = mkdirAll(dir); !ok) return ok;
  if (auto ok = restrictDir(dir); !ok) return ok;
  auto abs = core::fs::absPath(out);
  if (!abs) return fail(std::move(abs.error()));
  auto secret = auth::agents::Issue(adminDir, name);
  if (!secret) return fail(std::move(secret.error()));
  auto placed = writeOut(adminDir, name, *abs, *secret, write);
  core::crypto::wipe(*secret);
  return placed;
}

}  // namespace detail

core::Status Issue(std::string_view adminDir, std::string_view name, std::string_view out) {
  return detail::issueWith(adminDir, name, out, core::fs::writeAll);
}

int runBootstrap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  core::flags::FlagSet fs("bootstrap-admin");
  fs.setOutput(err);
  std::string adminDir, name, outPath;
  fs.stringVar(adminDir, "admin-dir", "", "tokens/admin directory");
  fs.stringVar(name, "name", "", "agent slug");
  fs.stringVar(outPath, "out", "", "0600 file to receive the secret (created, not printed)");
  if (!fs.parse(args)) return 2;
  if (adminDir.empty() || name.empty() || outPath.empty()) {
    err << "bootstrap-admin requires --admin-dir, --name, and --out\n";
    return 2;
  }
  if (auto ok = Issue(adminDir, name, outPath); !ok) {
    err << ok.error().message() << '\n';
    return 1;
  }
  out << outPath << '\n';
  return 0;
}

}  // namespace zonewarden::bootstrap
