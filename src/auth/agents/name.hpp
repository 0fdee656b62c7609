// Agent names: the part of a token file's name before ".token", and the slug
// of the agent's "tier:slug" identity.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.hpp"

namespace zonewarden::auth::agents {

inline constexpr std::size_t kMaxNameLen = 64;

// 1 to 64 bytes of a-z, 0-9 and '-', not starting or ending with '-'.
core::Status ValidateName(std::string_view name);

}  // namespace zonewarden::auth::agents
