// Messages are formatted with fmt and compile-time format strings, so a
// placeholder without its argument fails the build instead of printing a
// marker in production. This header adds what the service's messages need
// on top of fmt:
//   quoted(text)   text in double quotes with Go-style escapes, for names
//                  and values that came from outside
//   errorf(...)    an Error whose message is formatted and whose cause is
//                  the first Error among the arguments, so a wrapped error
//                  stays attached and testable
//   an Error formats as its message
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace zonewarden::core {

// Go's strconv.Quote: double quotes, backslash escapes for quotes,
// backslashes and unprintable characters; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// An argument that formats as quote(text).
struct Quoted {
  std::string_view text;
};
inline Quoted quoted(std::string_view text) noexcept { return {text}; }
inline Quoted quoted(const Error& e) noexcept { return {e.message()}; }

namespace detail {

template <typename A>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<A>, Error>;

// Only called with at least one Error among the arguments.
template <typename First, typename... Rest>
const Error& firstError(const First& first, const Rest&... rest) noexcept {
  if constexpr (kIsError<First>) {
    return first;
  } else {
    return firstError(rest...);
  }
}

}  // namespace detail

// Formats the message; the first Error argument (the one the text quotes
// as "...: {}") becomes the cause of the result.
template <typename... A>
Error errorf(fmt::format_string<const A&...> tmpl, const A&... args) {
  std::string msg = fmt::format(tmpl, args...);
  if constexpr ((detail::kIsError<A> || ...)) {
    return Error::wrap(std::move(msg), detail::firstError(args...));
  } else {
    return Error(std::move(msg));
  }
}

}  // namespace zonewarden::core

template <>
struct fmt::formatter<zonewarden::core::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zonewarden::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

template <>
struct fmt::formatter<zonewarden::core::Quoted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(zonewarden::core::Quoted q, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zonewarden::core::quote(q.text), ctx);
  }
};
