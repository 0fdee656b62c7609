// The three access tiers, each backed by one agent token directory, and the
// mapping from a presented bearer token to a "tier:name" identity.
#pragma once

#include <memory>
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
core::Result<std::shared_ptr<auth::agents::Live>> LoadDir(std::string_view dir);

// Built once at start-up and only read afterwards. An absent tier
// identifies nobody.
struct Gates {
  std::shared_ptr<auth::agents::Live> Read;
  std::shared_ptr<auth::agents::Live> Write;
  std::shared_ptr<auth::agents::Live> Admin;

  // "admin:NAME", "write:NAME" or "read:NAME" for the highest tier that
  // holds the token; nullopt when none does or the token is blank.
  std::optional<std::string> Identify(std::string_view token) const;

  // Fails when agents of two tiers hold the same token: the token would act
  // in the higher tier only, which is never what was meant. The message
  // names both as TIER/NAME, the higher tier first.
  core::Status CheckDistinct() const;

  // One warning per token shorter than 32 bytes, naming its file, in tier
  // order (admin, write, read). Such tokens load; the warning says how to
  // replace them.
  std::vector<std::string> WeakTokenWarnings() const;
};

}  // namespace zonewarden::identity
