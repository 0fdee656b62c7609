// What an agent may read of a failed DNS call: never the Cloudflare token.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zonewarden::dns {

// Replaces every occurrence of token in text by "[redacted]"; false (text
// untouched) when the token is empty or absent.
bool redact(std::string& text, std::string_view token);

// The error to hand to the agent: unchanged when the token is empty or its
// text does not contain the token; otherwise a new error, without a cause,
// whose text has every occurrence of the token replaced by "[redacted]".
core::Error publicErr(const core::Error& err, std::string_view token);

// The same for a result: a value passes unchanged.
template <typename T>
core::Result<T> publicErr(core::Result<T> r, std::string_view token) {
  if (r) return r;
  return core::fail(publicErr(r.error(), token));
}

}  // namespace zonewarden::dns
