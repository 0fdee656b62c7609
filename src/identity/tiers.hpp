// Identity strings ("tier:slug") and the order of the tiers.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zonewarden::identity {

inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kAdmin = "admin";

struct TierSlug {
  std::string Tier;  // "read", "write" or "admin"
  std::string Slug;  // everything after the first colon
};

// Splits a trimmed identity at its first colon; the tier must be one of the
// three words exactly.
core::Result<TierSlug> Split(std::string_view identity);

// read 1, write 2, admin 3; 0 for anything else.
int Rank(std::string_view tier) noexcept;

// Whether the identity's tier ranks at least `required` (a tier word). A
// blank identity, one that Split refuses (such as "(shared token)") and an
// unknown required tier permit nothing.
bool Permits(std::string_view identity, std::string_view required);

}  // namespace zonewarden::identity
