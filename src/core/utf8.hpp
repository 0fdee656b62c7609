// UTF-8 and text helpers shared by the JSON writer, quoting and trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace zonewarden::core::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;
inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the first code point of s. Returns {kInvalid, 1} for an invalid
// or truncated sequence (overlong forms and surrogates included) and
// {kInvalid, 0} for an empty input.
std::pair<char32_t, std::size_t> decode(std::string_view s) noexcept;
void append(std::string& out, char32_t cp);
bool valid(std::string_view s) noexcept;
// Go's unicode.IsPrint, close enough for quoting: false for controls,
// format characters, separators other than U+0020, and non-characters.
bool isPrint(char32_t cp) noexcept;
// Go's unicode.IsSpace.
bool isSpace(char32_t cp) noexcept;

}  // namespace zonewarden::core::utf8

namespace zonewarden::core {

// Removes leading and trailing Unicode white space (Go's strings.TrimSpace).
std::string_view trimSpace(std::string_view s) noexcept;
// ASCII case-insensitive comparison; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) noexcept;
std::string toLowerASCII(std::string_view s);

}  // namespace zonewarden::core
