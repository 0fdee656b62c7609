/*
 * Builds an agent registry from a token directory and tells which agent a token belongs to. Load
 * checks the directory through checkRegistryDir, lists it through the checked handle and, for each
 * NAME.token in sorted order, validates the name and reads the file under type, mode, owner and
 * size checks. It keeps the token's SHA-256 digest, its bearer handles and the file status, and
 * wipes the token text. Lookup trims and digests a token; LookupDigest compares it with every
 * stored digest in the same way whatever matches. WithoutGone checks a loaded registry against the
 * directory again and drops agents whose file is gone or has changed. TierRegistry wraps a shared
 * registry that may be null.
 */
#include "auth/agents/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "auth/agents/dir_checks.hpp"
#include "auth/agents/name.hpp"
#include "auth/bearer.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace zonewarden::auth::agents {

const core::ErrorKind kNoAgents{"agents: no token files"};

namespace {

using core::errorf;
using core::fail;
using core::crypto::Digest;

// Uses the first sizeof(size_t) bytes of the digest as the hash; SHA-256 output is already evenly
// spread, and its 32 bytes are more than a size_t needs.
struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct Secret {
  std::string token;  // trimmed
  AgentFile file;     // its status; the handles are filled by the caller
};

// The trimmed token text of one file; every refusal names the agent.
core::Result<Secret> readSecretAt(int dirfd, const std::string& file, const std::string& agent, uid_t uid) {
  // Opened relative to the checked directory handle, not by path.
  auto fd = core::fs::openAtNoFollow(dirfd, file);
  if (!fd) return fail(errorf("agent token {}: {}", agent, fd.error()));
  auto st = core::fs::fstat(fd->get());
  if (!st) return fail(errorf("agent token {}: {}", agent, st.error()));
  if (!core::fs::isRegular(*st)) return fail(fmt::format("agent token {} is not a regular file", agent));
  unsigned perm = core::fs::permBits(*st);
  // Only these two exact modes pass; 0640 or 0700, for example, are refused.
  if (perm != 0600 && perm != 0400) {
    return fail(fmt::format("agent token {} must be mode 0600 or 0400, is {:#o} -- chmod 0600 the file", agent, perm));
  }
  if (auto ok = ownedBy(*st, uid, fmt::format("agent token {}", agent)); !ok) return fail(ok.error());
  auto raw = core::fs::readAll(fd->get(), kMaxTokenFileSize);
  if (!raw) return fail(errorf("agent token {}: {}", agent, raw.error()));
  // A file over the limit is refused, and its bytes are wiped before the refusal.
  if (raw->size() > kMaxTokenFileSize) {
    core::crypto::wipe(*raw);
    return fail(fmt::format("agent token {} is larger than {} bytes", agent, kMaxTokenFileSize));
  }
  // Trimming drops the line feed Issue writes; a file of only white space ends up empty and is
  // refused.
  std::string token(core::trimSpace(*raw));
  core::crypto::wipe(*raw);
  if (token.empty()) return fail(fmt::format("agent token {} is empty", agent));
  // tokenID and fingerprint stay empty here; Load fills them.
  return Secret{std::move(token), AgentFile{{}, {}, perm, static_cast<std::int64_t>(st->st_mtime)}};
}

}  // namespace

Registry::Registry(std::vector<std::string> names, std::vector<Digest> digests, std::vector<WeakToken> weak,
                   std::vector<AgentFile> files)
    : names_(std::move(names)), digests_(std::move(digests)), weak_(std::move(weak)), files_(std::move(files)) {}

std::optional<std::string> Registry::Lookup(std::string_view token) const {
  // Trims the same way Load trims, so "abc\n" and "abc" give the same digest.
  token = core::trimSpace(token);
  if (token.empty()) return std::nullopt;
  return LookupDigest(core::crypto::sha256(token));
}

std::optional<std::string> Registry::LookupDigest(const Digest& want) const {
  std::size_t matches = 0;
  std::size_t last = 0;
  // Every iteration does the same work. With eq 1, 0 - 1 wraps to all ones and last takes i; with
  // eq 0 the mask is zero and last is unchanged. For three digests that match at index 1 only, the
  // loop ends with matches 1 and last 1.
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    const std::size_t eq = core::crypto::constantTimeEqual(want, digests_[i]);
    const std::size_t mask = 0 - eq;  // all ones on a match
    matches += eq;
    last = (last & ~mask) | (i & mask);
  }
  // Both no match and more than one match give no name, rather than picking one.
  if (matches != 1) return std::nullopt;
  return names_[last];
}

core::Result<Registry> Load(std::string_view dir) {
  auto checked = checkRegistryDir(dir);
  if (!checked) return fail(std::move(checked.error()));
  // The handle that was checked is the one that is read: nothing can swap
  // the directory between the checks and the reads.
  const int dirfd = checked->fd.get();
  auto entries = core::fs::listDir(dirfd);
  if (!entries) return fail(errorf("agent token directory {}: {}", dir, entries.error()));
  // Sorting gives the name order that Names and Weak promise, and makes the duplicate message name
  // the earlier file first.
  std::sort(entries->begin(), entries->end());

  const uid_t uid = ::geteuid();
  std::vector<std::string> names;
  std::vector<Digest> digests;
  std::vector<WeakToken> weak;
  std::vector<AgentFile> files;
  std::unordered_map<Digest, std::size_t, DigestHash> seen;
  for (const std::string& file : *entries) {
    // Other files are skipped, but a .token file with an invalid name refuses the whole directory.
    if (!file.ends_with(kTokenSuffix)) continue;
    std::string agent = file.substr(0, file.size() - kTokenSuffix.size());
    if (auto ok = ValidateName(agent); !ok) {
      return fail(
          errorf("agent token {}: {} -- rename the file to use only a-z, 0-9 and '-' (no dots or uppercase); the whole "
                 "registry is refused until then",
                 file, ok.error()));
    }
    auto secret = readSecretAt(dirfd, file, agent, uid);
    if (!secret) return fail(std::move(secret.error()));
    std::string& token = secret->token;
    Digest d = core::crypto::sha256(token);
    // The path recorded uses the directory as configured, not the resolved path.
    if (token.size() < kMinTokenBytes) weak.push_back({core::fs::join(std::string(dir), file), token.size()});
    // The handles of the header a client sends with this token, exactly as
    // admission takes them.
    std::string header = "Bearer " + token;
    secret->file.tokenID = TokenID(header);
    secret->file.fingerprint = TokenFingerprint(header);
    core::crypto::wipe(header);
    core::crypto::wipe(token);
    // seen maps each digest to its index in names, so a duplicate names the agent that holds it
    // first.
    if (auto [it, fresh] = seen.emplace(d, names.size()); !fresh) {
      return fail(fmt::format("agents {} and {} hold the same token -- revoke or re-issue one of them",
                              names[it->second], agent));
    }
    names.push_back(std::move(agent));
    digests.push_back(d);
    files.push_back(std::move(secret->file));
  }
  if (names.empty()) {
    // The kNoAgents kind lets callers tell an empty but usable directory apart from a broken one.
    return fail(core::Error(fmt::format("no *{} files in {} -- refusing to start with no agents registered; Issue "
                                        "an initial token into this directory first",
                                        kTokenSuffix, dir))
                    .withKind(kNoAgents));
  }
  return Registry(std::move(names), std::move(digests), std::move(weak), std::move(files));
}

Registry Registry::WithoutGone(std::string_view dir, std::vector<std::string>& dropped) const {
  const std::string path(dir);
  struct stat dst {};
  // A directory that is gone takes its files with it.
  const bool dirGone = ::lstat(path.c_str(), &dst) != 0 && errno == ENOENT;
  auto dirfd = core::fs::openDirNoFollow(path);
  const uid_t uid = ::geteuid();
  Registry out;
  std::vector<std::string> mine;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const std::string file = names_[i] + std::string(kTokenSuffix);
    bool gone = dirGone;
    if (dirfd) {
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW stats a link itself. A missing file drops the agent; any other stat
      // error keeps it.
      if (::fstatat(dirfd->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        gone = errno == ENOENT;
      } else if (auto secret = readSecretAt(dirfd->get(), file, names_[i], uid)) {
        gone = !core::crypto::constantTimeEqual(core::crypto::sha256(secret->token), digests_[i]);
        core::crypto::wipe(secret->token);
      }
    }
    if (gone) {
      mine.push_back(names_[i]);
      continue;
    }
    out.names_.push_back(names_[i]);
    out.digests_.push_back(digests_[i]);
    // Guarded because a registry built without files has an empty files_.
    if (i < files_.size()) out.files_.push_back(files_[i]);
  }
  for (const auto& w : weak_) {
    const bool droppedFile = std::ranges::any_of(
        mine, [&](const std::string& n) { return w.file.ends_with("/" + n + std::string(kTokenSuffix)); });
    if (!droppedFile) out.weak_.push_back(w);
  }
  // Appended to whatever dropped already holds.
  dropped.insert(dropped.end(), mine.begin(), mine.end());
  return out;
}

std::optional<std::string> TierRegistry::Lookup(std::string_view token) const {
  // A null registry finds nothing, and Len reports 0 for it.
  if (!r_) return std::nullopt;
  return r_->Lookup(token);
}

std::optional<std::string> TierRegistry::LookupDigest(const Digest& digest) const {
  if (!r_) return std::nullopt;
  return r_->LookupDigest(digest);
}

std::shared_ptr<const Registry> TierRegistry::Current() const { return r_; }

std::size_t TierRegistry::Len() const { return r_ ? r_->Len() : 0; }

}  // namespace zonewarden::auth::agents
