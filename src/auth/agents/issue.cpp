/*
 * Issues and revokes agent tokens by creating or deleting NAME.token inside a token directory that
 * has passed checkRegistryDir, always through the handle that check opened. Issue validates the
 * name, makes a secret from 32 random bytes, creates the file exclusively, writes the secret and a
 * line feed, and closes it. When the write or the close fails, cleanUpFailedIssue removes the
 * file, and the error it words depends on whether that removal worked. On each failure after the
 * secret is made, every copy of it is wiped before returning.
 */
#include "auth/agents/issue.hpp"

#include <cerrno>

#include "auth/agents/dir_checks.hpp"
#include "auth/agents/name.hpp"
#include "auth/agents/registry.hpp"
#include "core/crypto.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"

namespace zonewarden::auth::agents {
namespace {

using core::errorf;
using core::fail;

// Called only after ValidateName, so the name holds no '/' and the file stays inside the checked
// directory.
std::string tokenFile(std::string_view name) { return std::string(name) + std::string(kTokenSuffix); }

}  // namespace

core::Result<std::string> NewSecret() {
  // 32 bytes in unpadded Base64 make 43 characters; the raw bytes are wiped once encoded.
  auto raw = core::crypto::randomBytes(32);
  if (!raw) return fail(errorf("could not read random bytes: {}", raw.error()));
  std::string secret = core::crypto::base64url(*raw);
  core::crypto::wipe(*raw);
  return secret;
}

core::Error cleanUpFailedIssue(int dirfd, const std::string& file, std::string_view step, std::string_view name,
                               const core::Error& cause) {
  // Removal goes through the directory handle, so it reaches the same file that was created.
  if (auto rm = core::fs::removeAt(dirfd, file); !rm) {
    return errorf(
        "could not {} the token for {} ({}), and the partial file could not be removed either ({}): delete {}.token "
        "on the host before retrying",
        step, core::quoted(name), cause, rm.error().message(), name);
  }
  return errorf("could not {} the token for {}; nothing was left behind, retry is safe: {}", step, core::quoted(name),
                cause);
}

core::Result<std::string> Issue(std::string_view dir, std::string_view name) {
  if (auto ok = ValidateName(name); !ok) return fail(std::move(ok.error()));
  auto checked = checkRegistryDir(dir);
  if (!checked) return fail(errorf("registry is not usable, refusing to write to it: {}", checked.error()));
  auto secret = NewSecret();
  if (!secret) return fail(std::move(secret.error()));

  // Created relative to the checked directory handle, so the file lands in
  // the directory that passed the checks even if a path component moved.
  const std::string file = tokenFile(name);
  // Exclusive creation makes EEXIST the outcome for an agent that already has a token, so a token
  // is rotated only by Revoke and then Issue.
  auto fd = core::fs::createExclusiveAt(checked->fd.get(), file, 0600);
  if (!fd) {
    core::crypto::wipe(*secret);
    if (fd.error().sysErrno() == EEXIST) {
      return fail(fmt::format("agent {} already has a token; revoke it first to rotate", core::quoted(name)));
    }
    return fail(errorf("could not create the token for {}: {}", core::quoted(name), fd.error()));
  }
  std::string content = *secret + "\n";
  auto wrote = core::fs::writeAll(fd->get(), content);
  // Wiped whether or not the write succeeded.
  core::crypto::wipe(content);
  if (!wrote) {
    core::crypto::wipe(*secret);
    (void)fd->close();
    return fail(cleanUpFailedIssue(checked->fd.get(), file, "write", name, wrote.error()));
  }
  // A failed close is handled like a failed write: the file is removed and the secret is not
  // returned.
  if (auto closed = fd->close(); !closed) {
    core::crypto::wipe(*secret);
    return fail(cleanUpFailedIssue(checked->fd.get(), file, "close", name, closed.error()));
  }
  return secret;
}

core::Status Revoke(std::string_view dir, std::string_view name) {
  if (auto ok = ValidateName(name); !ok) return ok;
  auto checked = checkRegistryDir(dir);
  if (!checked) return fail(errorf("registry is not usable, refusing to modify it: {}", checked.error()));
  if (auto rm = core::fs::removeAt(checked->fd.get(), tokenFile(name)); !rm) {
    // ENOENT gets its own message, so revoking twice says nothing was revoked instead of showing a
    // system error.
    if (rm.error().sysErrno() == ENOENT) {
      return fail(fmt::format("agent {} has no token here; nothing was revoked", core::quoted(name)));
    }
    return fail(errorf("could not revoke {}: {}", core::quoted(name), rm.error()));
  }
  return {};
}

}  // namespace zonewarden::auth::agents
