#include "auth/bearer.hpp"

#include "build_settings.hpp"
#include "core/crypto.hpp"
#include "core/utf8.hpp"

namespace zonewarden::auth {
namespace {

constexpr std::string_view kScheme = "Bearer ";

// Only the exact spelling counts here, so these handles describe exactly
// what the client sent.
std::string_view dropExactScheme(std::string_view value) {
  if (value.starts_with(kScheme)) value.remove_prefix(kScheme.size());
  return core::trimSpace(value);
}

}  // namespace

std::string_view BearerFromAuthorization(std::string_view value) {
  value = core::trimSpace(value);
  if (value.size() >= kScheme.size() && core::equalFold(value.substr(0, kScheme.size()), kScheme)) {
    return core::trimSpace(value.substr(kScheme.size()));
  }
  return value;
}

std::string TokenID(std::string_view value) {
  const std::string_view token = dropExactScheme(value);
  for (std::string_view prefix : {build::kTokenPrefixPlatform, build::kTokenPrefixSecond}) {
    if (!token.starts_with(prefix)) continue;
    const std::size_t dot = token.find('.', prefix.size());
    if (dot == std::string_view::npos || dot == prefix.size()) return {};
    return std::string(token.substr(0, dot));
  }
  return {};
}

std::string TokenFingerprint(std::string_view value) {
  const std::string_view token = dropExactScheme(value);
  if (token.empty()) return {};
  const auto d = core::crypto::sha256(token);
  // The first six bytes are the twelve hex digits shown.
  return core::crypto::hex(std::string_view(reinterpret_cast<const char*>(d.data()), 6));
}

}  // namespace zonewarden::auth
