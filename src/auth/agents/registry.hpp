// An agent token registry: the agents of one token directory, each known by
// name and by the SHA-256 digest of its token. Token text is never kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/error.hpp"

namespace zonewarden::auth::agents {

inline constexpr std::string_view kTokenSuffix = ".token";
inline constexpr std::size_t kMaxTokenFileSize = 65536;
// A token shorter than this loads, with a warning: an issued token is 43
// characters, and a short one can be guessed by trying.
inline constexpr std::size_t kMinTokenBytes = 32;

// A token file whose token is shorter than kMinTokenBytes.
struct WeakToken {
  std::string file;  // the directory as configured, joined with NAME.token
  std::size_t bytes = 0;
};

// What an operator may see of one agent's token file: the public handles
// admission records about a caller, and the file's status. Never the token.
struct AgentFile {
  std::string tokenID;      // as auth::TokenID computes it; empty for an unprefixed token
  std::string fingerprint;  // as auth::TokenFingerprint computes it
  unsigned mode = 0;        // permission bits (0600 or 0400)
  std::int64_t mtime = 0;   // modification time, seconds since the epoch
};

// Kind of the error Load returns for a usable directory without any token
// file; callers that treat such a directory as "no agents" test for it.
extern const core::ErrorKind kNoAgents;

// Immutable once loaded; safe to share between threads.
class Registry {
 public:
  Registry() = default;
  // names and digests pair up by index; digests must be distinct.
  Registry(std::vector<std::string> names, std::vector<core::crypto::Digest> digests,
           std::vector<WeakToken> weak = {}, std::vector<AgentFile> files = {});

  // The name of the one agent whose token is `token` (surrounding white
  // space ignored). Runs over every stored digest whether or not, and
  // wherever, the token matches.
  std::optional<std::string> Lookup(std::string_view token) const;
  // Lookup by the digest of the trimmed token, for callers that ask several
  // registries about one token and digest it only once.
  std::optional<std::string> LookupDigest(const core::crypto::Digest& digest) const;
  std::size_t Len() const noexcept { return names_.size(); }
  // Agent names in ascending byte order of their file names.
  const std::vector<std::string>& Names() const noexcept { return names_; }
  // The token digests, paired with Names by index.
  const std::vector<core::crypto::Digest>& Digests() const noexcept { return digests_; }
  // The files whose token is shorter than kMinTokenBytes, in name order.
  const std::vector<WeakToken>& Weak() const noexcept { return weak_; }
  // The token files, paired with Names by index (empty for a registry not
  // built by Load).
  const std::vector<AgentFile>& Files() const noexcept { return files_; }

  // This registry without the agents whose token file in `dir` is gone or
  // now holds another token: what a reload that fails still takes away, so
  // that a revocation never waits for an unrelated fix. A file that exists
  // but cannot be read under the checks keeps its agent (the failed reload
  // names it). The names dropped are added to `dropped`.
  Registry WithoutGone(std::string_view dir, std::vector<std::string>& dropped) const;

 private:
  std::vector<std::string> names_;
  std::vector<core::crypto::Digest> digests_;
  std::vector<WeakToken> weak_;
  std::vector<AgentFile> files_;
};

// Loads a token directory under the checks of the directory, its ancestors
// and every token file; one bad entry refuses the whole directory.
core::Result<Registry> Load(std::string_view dir);

// One tier's registry as the gates hold it, shared by all request threads.
// It never changes once made: a reload builds new ones and replaces the
// gates whole (identity::LiveGates), so reading it takes no lock.
class TierRegistry {
 public:
  explicit TierRegistry(std::shared_ptr<const Registry> r) : r_(std::move(r)) {}

  std::optional<std::string> Lookup(std::string_view token) const;
  std::optional<std::string> LookupDigest(const core::crypto::Digest& digest) const;
  std::size_t Len() const;
  // The registry in force (null for none).
  std::shared_ptr<const Registry> Current() const;

 private:
  const std::shared_ptr<const Registry> r_;  // may be null: finds nothing
};

}  // namespace zonewarden::auth::agents
