// Crypto helpers on OpenSSL: digests, MACs, random bytes, base64url.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zonewarden::core::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data) noexcept;
Digest hmacSha256(std::string_view key, std::string_view data) noexcept;
std::string hex(const Digest& d);  // lower-case
std::string hex(std::string_view bytes);

// n bytes from the system's cryptographic source; a failure is an error.
Result<std::string> randomBytes(std::size_t n);

// URL-safe base64 without padding. The decoder is strict: padding, line
// breaks, characters outside the URL-safe alphabet and non-zero unused bits
// in the last character are errors.
std::string base64url(std::string_view bytes);
Result<std::string> base64urlDecode(std::string_view text);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

// Looks at all 32 bytes whatever they hold and takes no branch on their
// values. Inline and word-wise: the token registry runs it over every
// digest it holds on each lookup.
inline bool constantTimeEqual(const Digest& a, const Digest& b) noexcept {
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i < a.size(); i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  // (diff | -diff) has its top bit set exactly when diff is not zero.
  return ((diff | (0 - diff)) >> 63) == 0;
}

// Overwrites the bytes of s so a secret does not linger in memory, then
// empties it.
void wipe(std::string& s) noexcept;

}  // namespace zonewarden::core::crypto
