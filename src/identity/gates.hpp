// The three access tiers, each backed by one agent token directory, and the
// mapping from a presented bearer token to a "tier:name" identity.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/agents/registry.hpp"
#include "core/error.hpp"

namespace zonewarden::identity {

// One tier's registry. A blank setting, or a usable directory without token
// files, is an empty tier: no registry and no error. Every other failure of
// the directory stops start-up with the registry's message.
core::Result<std::shared_ptr<auth::agents::TierRegistry>> LoadDir(std::string_view dir);

struct Gates;

// The three tiers' directories, admin first, then write, then read, under
// every check; the first error ends the load, its message prefixed with
// the tier ("write tier: ..."). Fails without an admin token ("no admin
// tokens; run: zonewarden bootstrap-admin") and when two tiers share a
// token. What start-up, a reload and the doctor all judge.
core::Result<std::shared_ptr<Gates>> LoadGates(std::string_view adminDir, std::string_view writeDir,
                                               std::string_view readDir);

// Built whole from the three directories and only read afterwards; a reload
// builds a new one (LiveGates). An absent tier identifies nobody.
struct Gates {
  std::shared_ptr<auth::agents::TierRegistry> Read;
  std::shared_ptr<auth::agents::TierRegistry> Write;
  std::shared_ptr<auth::agents::TierRegistry> Admin;

  // "admin:NAME", "write:NAME" or "read:NAME" for the highest tier that
  // holds the token; nullopt when none does or the token is blank.
  std::optional<std::string> Identify(std::string_view token) const;
  // The same by the SHA-256 digest of the trimmed token.
  std::optional<std::string> IdentifyDigest(const core::crypto::Digest& digest) const;

  // Fails when agents of two tiers hold the same token: the token would act
  // in the higher tier only, which is never what was meant. The message
  // names both as TIER/NAME, the higher tier first.
  core::Status CheckDistinct() const;

  // One warning per token shorter than 32 bytes, naming its file, in tier
  // order (admin, write, read). Such tokens load; the warning says how to
  // replace them.
  std::vector<std::string> WeakTokenWarnings() const;

  // The identities ("tier:name") of this set that `next` does not hold with
  // the same token: revoked, moved to another tier, or re-issued.
  std::vector<std::string> Changed(const Gates& next) const;
};

// The gates in force, shared by every request thread and replaced whole
// when the token directories are read again: a lookup sees either the old
// set or the new one, never a mix of the two.
//
// Each set put in force gets the next generation. A request stamps the
// generation it was admitted under (read before its token is identified),
// so that a later step can tell in one load whether the set has changed
// since, and only then identify the token's digest again.
class LiveGates {
 public:
  explicit LiveGates(std::shared_ptr<const Gates> g) : g_(std::move(g)) {}

  std::optional<std::string> Identify(std::string_view token) const;
  std::optional<std::string> IdentifyDigest(const core::crypto::Digest& digest) const;
  std::shared_ptr<const Gates> Current() const;
  // Puts `next` in force and moves to the next generation; returns the set
  // it replaced.
  std::shared_ptr<const Gates> Replace(std::shared_ptr<const Gates> next);
  // Starts at 1; each Replace adds one after the new set is in force.
  std::uint64_t Generation() const noexcept { return gen_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Gates> g_;  // never null
  std::atomic<std::uint64_t> gen_{1};
};

}  // namespace zonewarden::identity
