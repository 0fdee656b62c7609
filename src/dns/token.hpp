// The Cloudflare API token: read afresh from its file for every tool call
// that needs it, and wiped from memory when the call ends.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.hpp"

namespace zonewarden::dns {

inline constexpr std::size_t kMaxTokenBytes = 512;

// Reads the token file: a regular file (no link in the last component) of
// mode exactly 0600 and 1 to 512 bytes, whose text without leading and
// trailing white space is non-empty and holds no space, tab, CR or LF. The
// read buffer is zeroed before returning. Errors: "cloudflare token file is
// empty", "cloudflare token file: %w", "cloudflare token file must be a
// regular file mode 0600", "cloudflare token file is empty or too large",
// "cloudflare token file is malformed".
core::Result<std::string> readToken(const std::string& path);

// Overwrites the string's whole buffer (its capacity, so the bytes of a
// short string kept inline go too) with zeros the compiler cannot elide,
// and empties it.
void wipeString(std::string& s) noexcept;

}  // namespace zonewarden::dns
