// Lexical helpers shared by the JSON reader and writer, over text that a
// parser has already accepted. Internal to core.
#pragma once

#include <cstddef>
#include <string_view>

namespace zonewarden::core::json::detail {

constexpr bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// t[i] is the opening quote; returns the index just past the closing one.
inline std::size_t skipString(std::string_view t, std::size_t i) noexcept {
  ++i;
  for (;;) {
    std::size_t p = t.find_first_of("\"\\", i);
    if (p == std::string_view::npos) return t.size();
    if (t[p] == '"') return p + 1;
    i = p + 2;
  }
}

}  // namespace zonewarden::core::json::detail
