#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_lexical.hpp"
#include "core/utf8.hpp"

namespace zonewarden::core::json {

namespace bj = boost::json;
using detail::isSpace;
using detail::skipString;

// ---- Writing ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that leave the plain fast path of a string: controls, the quote,
// the backslash, the HTML characters and everything beyond ASCII.
constexpr std::array<bool, 256> makeSpecial(bool quoteAndBackslash) {
  // kSpecial marks bytes that stop the fast path in ordinary strings. kSpecialInRaw leaves out the
  // quote and backslash, because appendRawString handles those itself.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&' ||
           (quoteAndBackslash && (c == '"' || c == '\\'));
  }
  return t;
}
constexpr auto kSpecial = makeSpecial(true);
constexpr auto kSpecialInRaw = makeSpecial(false);

void appendU00(std::string& out, unsigned char c) {
  const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(buf, 6);
}

// Handles one special byte at s[i] (other than quote and backslash) and
// returns how many bytes it consumed.
std::size_t appendSpecial(std::string& out, std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: appendU00(out, c); break;  // other controls and < > &
    }
    return 1;
  }
  auto [cp, len] = utf8::decode(s.substr(i));
  // An invalid byte is replaced and skipped alone.
  if (cp == utf8::kInvalid) {
    out += "\\ufffd";
    return 1;
  }
  if (cp == 0x2028 || cp == 0x2029) {
    out += cp == 0x2028 ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.data() + i, len);
  }
  return len;
}

void appendStringBody(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && !kSpecial[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    if (s[i] == '"' || s[i] == '\\') {
      const char esc[2] = {'\\', s[i++]};
      out.append(esc, 2);
      continue;
    }
    i += appendSpecial(out, s, i);
  }
}

// Copies the string literal at t[i] (validated) with escapes kept as they
// are and the writer's escaping applied to the rest. Returns the index past
// its closing quote.
std::size_t appendRawString(std::string& out, std::string_view t, std::size_t i) {
  out += '"';
  ++i;
  while (i < t.size()) {
    std::size_t j = i;
    while (j < t.size() && t[j] != '"' && t[j] != '\\' && !kSpecialInRaw[static_cast<unsigned char>(t[j])]) ++j;
    out.append(t.data() + i, j - i);
    i = j;
    if (i >= t.size()) break;
    if (t[i] == '"') {
      out += '"';
      return i + 1;
    }
    if (t[i] == '\\') {
      // An escape is copied as it is. min keeps a trailing backslash from reading past the end.
      std::size_t n = std::min<std::size_t>(2, t.size() - i);
      out.append(t.data() + i, n);
      i += n;
      continue;
    }
    i += appendSpecial(out, t, i);
  }
  return i;
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  // Fixed notation is used from 1e-6 up to below 1e21, and zero is always fixed. With no precision
  // given, to_chars writes the shortest text that reads back to the same double.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // Go writes 1e-7, not 1e-07.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <typename I>
void appendInteger(std::string& out, I i) {
  // 24 bytes hold any 64-bit integer with its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void newline(std::string& out, std::string_view indent, std::size_t depth) {
  out += '\n';
  for (std::size_t k = 0; k < depth; ++k) out += indent;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  appendStringBody(out, s);
  out += '"';
}

void Writer::separate() {
  // start_ marks where this writer began in out_, so the first item gets no comma even if out_
  // already held text.
  if (out_.size() == start_) return;
  char c = out_.back();
  // No comma after an opening bracket or a key's colon. For example, key("a") then integer(1)
  // writes "a":1, and the next key sees '1' and adds a comma.
  if (c != '{' && c != '[' && c != ':') out_ += ',';
}

void Writer::beginObject() {
  separate();
  out_ += '{';
}

void Writer::endObject() { out_ += '}'; }

void Writer::beginArray() {
  separate();
  out_ += '[';
}

void Writer::endArray() { out_ += ']'; }

void Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_ += ':';
}

void Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
}

void Writer::integer(std::int64_t i) {
  separate();
  appendInteger(out_, i);
}

void Writer::uinteger(std::uint64_t u) {
  separate();
  appendInteger(out_, u);
}

void Writer::number(double d) {
  separate();
  appendDouble(out_, d);
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::raw(std::string_view json) {
  separate();
  std::size_t before = out_.size();
  std::size_t i = 0;
  // Whitespace outside strings is dropped, string literals are re-escaped, and every other run of
  // bytes is copied as it is.
  while (i < json.size()) {
    char c = json[i];
    if (c == '"') {
      i = appendRawString(out_, json, i);
    } else if (isSpace(c)) {
      ++i;
    } else {
      std::size_t j = i + 1;
      while (j < json.size() && json[j] != '"' && !isSpace(json[j])) ++j;
      out_.append(json.data() + i, j - i);
      i = j;
    }
  }
  // Input that was empty or only whitespace is written as null.
  if (out_.size() == before) out_ += "null";
}

void Writer::value(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: null(); break;
    case bj::kind::bool_: boolean(v.get_bool()); break;
    case bj::kind::int64: integer(v.get_int64()); break;
    case bj::kind::uint64: uinteger(v.get_uint64()); break;
    case bj::kind::double_: number(v.get_double()); break;
    case bj::kind::string: string(v.get_string()); break;
    case bj::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) value(e);
      endArray();
      break;
    case bj::kind::object:
      beginObject();
      for (const auto& kv : v.get_object()) {
        key(kv.key());
        value(kv.value());
      }
      endObject();
      break;
  }
}

std::string write(const bj::value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

void appendIndented(std::string& out, std::string_view t, std::string_view indent) {
  std::size_t depth = 0;
  // The newline after an opening bracket waits for the next byte, so empty containers stay as {}
  // and [].
  bool opened = false;  // a container just began; its first element decides the layout
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (isSpace(c)) continue;
    bool closing = c == '}' || c == ']';
    if (opened && !closing) {
      newline(out, indent, ++depth);
    }
    if (c == '"') {
      std::size_t end = skipString(t, i);
      out.append(t.data() + i, end - i);
      i = end - 1;
      opened = false;
      continue;
    }
    // For example, {"a":[]} becomes "{", a newline plus one indent, "\"a\": []", then a newline
    // and "}".
    if (closing && !opened) newline(out, indent, --depth);
    opened = c == '{' || c == '[';
    switch (c) {
      case ',': out += ','; newline(out, indent, depth); break;
      case ':': out += ": "; break;
      default: out += c; break;
    }
  }
}

std::string writeIndented(const bj::value& v, std::string_view indent) {
  std::string out;
  appendIndented(out, write(v), indent);
  return out;
}

void sortKeys(bj::object& o) {
  std::vector<bj::key_value_pair*> members;
  members.reserve(o.size());
  for (auto& kv : o) members.push_back(&kv);
  // Keys are ordered by byte-wise string_view comparison.
  std::sort(members.begin(), members.end(),
            [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
  bj::object sorted(o.storage());
  sorted.reserve(o.size());
  // Values are moved out of the old object into a new one that uses the same storage, which then
  // replaces it.
  for (auto* kv : members) sorted.emplace(kv->key(), std::move(kv->value()));
  o = std::move(sorted);
}

}  // namespace zonewarden::core::json
