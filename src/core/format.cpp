#include "core/format.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/utf8.hpp"

namespace zonewarden::core {
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = utf8::decode(s.substr(i));
    // A bad byte is escaped alone and decoding resumes at the next byte, so valid text after it
    // survives.
    if (cp == utf8::kInvalid) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (utf8::isPrint(cp)) {
      utf8::append(out, cp);
    } else if (cp < 0x80) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
    }
  }
  out += '"';
  return out;
}

}  // namespace zonewarden::core
