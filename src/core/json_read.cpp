/*
 * Parses, validates and decodes JSON text with Boost.JSON's basic_parser, with errors and edge
 * cases shaped like Go's encoding/json. Both parse and validate go through runParse: it runs one
 * parser step and, if that fails and the text holds lone surrogate escapes, retries on a rewritten
 * copy of the same length. parse builds a value through DomHandler in a thread-local parser, while
 * validate uses NullHandler. Once text has been validated, the lexical helpers walk it directly:
 * forEachMember hands object members out as raw slices to rawMembers and ObjectDecoder.
 * ObjectDecoder matches each key to a registered field, exact name first and equalFold second, and
 * writes through the field's stored pointer, recursing into nested decoders with a dotted path.
 */
#include "core/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/format.hpp"
#include "core/json_lexical.hpp"
#include "core/utf8.hpp"

namespace zonewarden::core::json {

namespace {

using detail::isSpace;
using detail::skipString;

// ---- Lexical helpers over text that a parser has already accepted ----

std::size_t skipSpace(std::string_view t, std::size_t i) noexcept {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// Returns the index just past the value starting at t[i], on validated text. A container is
// matched by counting brackets, and skipString steps over strings so brackets inside them don't
// count. A scalar runs to whitespace, a comma or a closing bracket. For example, from the start of
// [1,{"a":"]"}] depth goes 1, 2, 1, 0, and the result is the index past the last ']'.
std::size_t skipValue(std::string_view t, std::size_t i) noexcept {
  char c = t[i];
  if (c == '"') return skipString(t, i);
  if (c == '{' || c == '[') {
    // Starts at 0 because the first iteration sees t[i] itself and raises it to 1.
    std::size_t depth = 0;
    while (i < t.size()) {
      c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    // Reached only when a container is never closed, which validated text rules out.
    return i;
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// Classifies a raw value by its first byte alone, so '-' and digits fall to "number". An empty
// slice reads as null.
const char* kindOfRaw(std::string_view raw) noexcept {
  switch (raw.empty() ? 'n' : raw[0]) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at s[0], or -1 when s does not start with one.
long utf16Escape(std::string_view s) noexcept {
  // Needs all six characters, the backslash, 'u' and four hex digits, so the result is within
  // 0..0xFFFF.
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

constexpr bool isHighSurrogate(long u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool isLowSurrogate(long u) noexcept { return u >= 0xDC00 && u <= 0xDFFF; }

void appendReplacement(std::string& out) { utf8::append(out, utf8::kReplacement); }

// Decodes the body of a string literal (between the quotes) the way Go's
// decoder does: escapes resolved, a lone surrogate escape or an invalid
// UTF-8 byte each become U+FFFD.
void appendUnescaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] != '\\' && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    if (s[i] != '\\') {
      // Non-ASCII input is decoded one sequence at a time. An invalid byte is replaced and skipped
      // alone, so decoding resumes at the very next byte.
      auto [cp, len] = utf8::decode(s.substr(i));
      if (cp == utf8::kInvalid) {
        appendReplacement(out);
        i += 1;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    // A backslash that ends the body reads as an escaped backslash: one backslash is written, and
    // the final i += 2 moves past the end.
    char e = i + 1 < s.size() ? s[i + 1] : '\\';
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long u = utf16Escape(s.substr(i));
        if (u < 0) {
          appendReplacement(out);
          i += 2;
          continue;
        }
        i += 6;
        char32_t cp = static_cast<char32_t>(u);
        if (isHighSurrogate(u)) {
          long lo = utf16Escape(s.substr(i));
          if (isLowSurrogate(lo)) {
            cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            i += 6;
          }
        }
        // A high surrogate with no low partner, or a lone low one, stays in the surrogate range
        // here and becomes U+FFFD.
        utf8::append(out, cp >= 0xD800 && cp <= 0xDFFF ? utf8::kReplacement : cp);
        continue;
      }
      default: out += e; break;  // " \ /
    }
    i += 2;
  }
}

// Go's decoder accepts "\ud800" without its partner; Boost.JSON does not.
// Rewrites such escapes (same length) to \ufffd. Returns false when there
// was nothing to rewrite.
bool fixLoneSurrogates(std::string_view in, std::string& out) {
  // Works on a full copy and edits it in place. Inside or outside a string literal is tracked by
  // unescaped quotes.
  out.assign(in);
  bool changed = false;
  bool inString = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    long u = utf16Escape(std::string_view(out).substr(i));
    if (u < 0) {
      // Skipping the escaped character keeps an escaped quote from ending the string.
      ++i;  // a two-character escape
      continue;
    }
    if (isHighSurrogate(u) && isLowSurrogate(utf16Escape(std::string_view(out).substr(i + 6)))) {
      // A valid pair is kept. The 11 here plus the loop's ++ steps over both six-character
      // escapes.
      i += 11;
      continue;
    }
    if (isHighSurrogate(u) || isLowSurrogate(u)) {
      // The replacement has the same six characters, so every offset into the input stays valid
      // for error messages.
      out.replace(i, 6, "\\ufffd");
      changed = true;
    }
    i += 5;
  }
  return changed;
}

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  // The extra room is for replacements, each of which turns one byte into three.
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = utf8::decode(s.substr(i));
    if (cp == utf8::kInvalid) {
      appendReplacement(out);
      i += 1;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

// ---- Error messages in the style of Go's encoding/json ----

std::string quoteChar(std::string_view t, std::size_t pos) {
  // Quotes are spelled out directly; any other character goes through quote() with its outer two
  // characters dropped and single quotes added. An invalid byte is quoted alone.
  if (t[pos] == '\'') return "'\\''";
  if (t[pos] == '"') return "'\"'";
  auto [cp, len] = utf8::decode(t.substr(pos));
  std::string q = quote(t.substr(pos, cp == utf8::kInvalid ? 1 : len));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Scans from the start, toggling on each quote and skipping the escaped character inside strings,
// so the cost is linear in pos.
bool insideString(std::string_view t, std::size_t pos) noexcept {
  bool in = false;
  for (std::size_t i = 0; i < pos; ++i) {
    if (t[i] == '"') {
      in = !in;
    } else if (in && t[i] == '\\') {
      ++i;
    }
  }
  return in;
}

Error syntaxError(std::string_view t, std::size_t pos, bj::error_code ec) {
  if (ec == bj::error::too_deep) return Error("json: exceeded max depth");
  // Running out of input, whether the parser says so or the error offset is at the end, reads as
  // an incomplete document.
  if (ec == bj::error::incomplete || pos >= t.size()) return Error("unexpected end of JSON input");
  std::string msg = "invalid character " + quoteChar(t, pos);
  if (insideString(t, pos)) return Error(msg + " in string literal");
  std::size_t p = pos;
  while (p > 0 && isSpace(t[p - 1])) --p;
  char prev = p == 0 ? ':' : t[p - 1];
  if (prev == ':' || prev == ',' || prev == '[') msg += " looking for beginning of value";
  return Error(std::move(msg));
}

Error trailingError(std::string_view t, std::size_t pos) {
  return Error("invalid character " + quoteChar(t, pos) + " after top-level value");
}

bj::parse_options parseOptions() {
  bj::parse_options o;
  o.max_depth = kMaxDepth;
  // The parser is told to accept invalid UTF-8. parse replaces bad bytes beforehand, and decoders
  // replace them when unescaping.
  o.allow_invalid_utf8 = true;
  return o;
}

// Runs one parse attempt over t: step(t) returns {bytes consumed, error}.
// On a syntax error caused only by lone surrogate escapes, retries on a
// rewritten copy (same length, so offsets into t stay meaningful).
template <typename Step>
Status runParse(std::string_view t, Step step) {
  auto [n, ec] = step(t);
  if (ec) {
    std::string fixed;
    // Every error is reported at offset n of the first attempt against the original text, even
    // after a failed retry.
    if (!fixLoneSurrogates(t, fixed)) return fail(syntaxError(t, n, ec));
    auto [n2, ec2] = step(fixed);
    if (ec2) return fail(syntaxError(t, n, ec));
    n = n2;
  }
  // After a good parse only whitespace may follow. For "1 2" this reports the '2'.
  n = skipSpace(t, n);
  if (n < t.size()) return fail(trailingError(t, n));
  return {};
}

// A handler for basic_parser that accepts everything: validation without
// building anything.
struct NullHandler {
  // Maximum sizes so that validation never fails on size limits. Each handler event just returns
  // true.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Builds the value like Boost's own parser, except that doubles are read
// again from their text: Boost 1.81 is not always correctly rounded for
// long mantissas, and write(parse(x)) must be stable. A number beyond
// double range is remembered and reported, as Go's decoder does.
struct DomHandler : NullHandler {
  // Limits follow the Boost containers that the value stack will build.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // Holds the partly built value; push_object and push_array gather the last n entries into a
  // container.
  bj::value_stack st;
  // Boost can deliver one number in several parts; they collect here until the final event.
  std::string number;    // a number split over parts
  // Only the first such number is kept, and parse turns it into an error after a successful parse.
  std::string tooLarge;  // the first number beyond double range

  void reset() {
    // Must run before each parse, as the parse step does, so that no state from an earlier
    // document leaks in.
    st.reset(bj::storage_ptr());
    number.clear();
    tooLarge.clear();
  }

  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  // Key and string parts are gathered with push_chars and joined by push_key or push_string.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    // "-0" is the double -0, as written for it; as an integer it would
    // come back as 0.
    bool negativeZero = i == 0 && (number.empty() ? s : bj::string_view(number)).starts_with('-');
    number.clear();
    if (negativeZero) {
      st.push_double(-0.0);
    } else {
      st.push_int64(i);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    // The last part completes the text, which from_chars then reads again from the start.
    number.append(s.data(), s.size());
    double exact = 0;
    auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
    // For example, 1e-400 gives a finite d below 1 and becomes a zero with d's sign. For 1e400, d
    // is infinite, so the text is recorded. exact stays 0 in that case because from_chars leaves
    // it unchanged on error.
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow has no value.
      if (std::isfinite(d) && std::fabs(d) < 1) {
        exact = std::copysign(0.0, d);
      } else if (tooLarge.empty()) {
        tooLarge = number;
      }
    } else if (r.ec != std::errc()) {
      // Any other failure of from_chars falls back to Boost's own value.
      exact = d;
    }
    number.clear();
    st.push_double(exact);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
};

// Calls fn(keyBody, raw) for each member of the object at t[i] (validated
// text, t[i] == '{'); keyBody is the key between its quotes, still escaped.
template <typename Fn>
Status forEachMember(std::string_view t, std::size_t i, Fn fn) {
  // Relies on validated text and does no bounds checks. i + 1 steps past '{'.
  i = skipSpace(t, i + 1);
  if (t[i] == '}') return {};
  for (;;) {
    std::size_t keyEnd = skipString(t, i);
    // keyEnd is past the closing quote, so 2 is taken off the length to drop both quotes.
    std::string_view keyBody = t.substr(i + 1, keyEnd - i - 2);
    std::size_t v = skipSpace(t, skipSpace(t, keyEnd) + 1);  // past ':'
    std::size_t vEnd = skipValue(t, v);
    // The first failing callback stops the walk and its status is returned.
    if (auto ok = fn(keyBody, t.substr(v, vEnd - v)); !ok) return ok;
    i = skipSpace(t, vEnd);
    if (t[i] == '}') return {};
    i = skipSpace(t, i + 1);  // past ','
  }
}

// True when the key has no escapes and no non-ASCII bytes, so its body can be used as it stands.
bool plainKey(std::string_view body) noexcept {
  return std::none_of(body.begin(), body.end(),
                      [](char c) { return c == '\\' || static_cast<unsigned char>(c) >= 0x80; });
}

// The name errors give a field: "outer.inner" inside a nested record.
std::string fieldPath(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : std::string(path) + "." + std::string(name);
}

Error typeError(std::string_view raw, std::string_view path, std::string_view name, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", kindOfRaw(raw), fieldPath(path, name), want));
}

// The int64 of a validated value, or the error that names the field.
Result<std::int64_t> int64Of(std::string_view raw, std::string_view path, std::string_view name) {
  // Strings, bools, null and containers fail on their first byte with a type error.
  if (raw[0] != '-' && (raw[0] < '0' || raw[0] > '9')) return fail(typeError(raw, path, name, "int64"));
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // from_chars stops at '.', 'e' or 'E', and overflow sets ec. So 1.5, 1e3 and 9223372036854775808
  // all fail as a number that is not an int64.
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return fail(
        fmt::format("json: cannot unmarshal number {} into field {} of type int64", raw, fieldPath(path, name)));
  }
  return n;
}

}  // namespace

// ---- Reading ----

Result<bj::value> parse(std::string_view text) {
  std::string clean;
  // Bad bytes are replaced before parsing so the built strings hold valid UTF-8; clean keeps the
  // storage behind text alive.
  if (!utf8::valid(text)) {
    clean = sanitizeUtf8(text);
    text = clean;
  }
  // One parser per thread keeps its buffers between calls.
  thread_local bj::basic_parser<DomHandler> parser(parseOptions());
  auto step = [&](std::string_view t) {
    parser.reset();
    // The handler's value stack and number buffers are cleared along with the parser, because the
    // parser is reused.
    parser.handler().reset();
    bj::error_code ec;
    std::size_t n = parser.write_some(false, t.data(), t.size(), ec);
    return std::pair{n, ec};
  };
  try {
    if (auto ok = runParse(text, step); !ok) return fail(ok.error());
    // Checked only after a successful parse, so syntax errors take precedence.
    if (!parser.handler().tooLarge.empty()) {
      return fail(
          fmt::format("json: cannot unmarshal number {} into value of type float64", parser.handler().tooLarge));
    }
    // Moves the finished value out of the handler's stack.
    return parser.handler().st.release();
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

Status validate(std::string_view text) {
  auto step = [](std::string_view t) {
    // A fresh parser for each attempt, since NullHandler keeps no state.
    bj::basic_parser<NullHandler> p(parseOptions());
    bj::error_code ec;
    std::size_t n = p.write_some(false, t.data(), t.size(), ec);
    return std::pair{n, ec};
  };
  try {
    return runParse(text, step);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

std::string unquote(std::string_view raw) {
  std::string out;
  // raw is a whole string literal including its quotes; anything shorter than two bytes yields an
  // empty string.
  if (raw.size() < 2) return out;
  std::string_view body = raw.substr(1, raw.size() - 2);
  if (plainKey(body)) return std::string(body);
  out.reserve(body.size());
  appendUnescaped(out, body);
  return out;
}

Result<std::vector<RawMember>> rawMembers(std::string_view text) {
  // Validating first lets forEachMember walk the text without checks.
  if (auto ok = validate(text); !ok) return fail(ok.error());
  std::size_t i = skipSpace(text, 0);
  if (text[i] != '{') {
    return fail(fmt::format("json: cannot unmarshal {} into value of type object", kindOfRaw(text.substr(i))));
  }
  std::vector<RawMember> members;
  members.reserve(8);
  auto ok = forEachMember(text, i, [&](std::string_view keyBody, std::string_view raw) -> Status {
    std::string key;
    appendUnescaped(key, keyBody);
    // Members keep their order, and duplicate keys are kept.
    members.push_back(RawMember{std::move(key), raw});
    return {};
  });
  if (!ok) return fail(ok.error());
  return members;
}

const RawMember* findMember(const std::vector<RawMember>& members, std::string_view field) {
  const RawMember* folded = nullptr;
  // Searching from the end makes the last duplicate win. An exact match returns at once; otherwise
  // the last equalFold match is used. For example, with keys "A", "a", "A" and field "a", the
  // middle one is returned.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == field) return &*it;
    if (folded == nullptr && equalFold(it->key, field)) folded = &*it;
  }
  return folded;
}

// ---- ObjectDecoder ----

ObjectDecoder& ObjectDecoder::field(std::string_view name, std::string* out) {
  // The out pointer is stored without its type; Kind tells apply how to cast it back. The target
  // must still exist when decode runs.
  fields_.push_back(Field{std::string(name), Kind::String, out});
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view name, bool* out) {
  fields_.push_back(Field{std::string(name), Kind::Bool, out});
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view name, std::int64_t* out) {
  fields_.push_back(Field{std::string(name), Kind::Int64, out});
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view name, std::optional<bool>* out) {
  fields_.push_back(Field{std::string(name), Kind::OptionalBool, out});
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view name, std::optional<std::int64_t>* out) {
  fields_.push_back(Field{std::string(name), Kind::OptionalInt64, out});
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view name, const ObjectDecoder& nested) {
  // Keeps the address of the nested decoder, so it must outlive this decoder's decode calls.
  fields_.push_back(Field{std::string(name), Kind::Nested, nullptr, &nested});
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view name, const ObjectDecoder& nested, bool* given) {
  // given receives true when the member is present and not null, and false when it is null.
  fields_.push_back(Field{std::string(name), Kind::Nested, given, &nested});
  return *this;
}

ObjectDecoder& ObjectDecoder::field(std::string_view name, Custom decode) {
  fields_.push_back(Field{std::string(name), Kind::Custom, nullptr, nullptr, std::move(decode)});
  return *this;
}

ObjectDecoder& ObjectDecoder::fieldRaw(std::string_view name, std::string* out) {
  // Stores the member's raw text, null included.
  fields_.push_back(Field{std::string(name), Kind::Raw, out});
  return *this;
}

const ObjectDecoder::Field* ObjectDecoder::lookup(std::string_view key) const {
  // Two passes, so an exact name wins over an earlier field that only matches by equalFold.
  for (const auto& f : fields_) {
    if (f.name == key) return &f;
  }
  for (const auto& f : fields_) {
    if (equalFold(f.name, key)) return &f;
  }
  return nullptr;
}

Status ObjectDecoder::decode(std::string_view text) const {
  if (auto ok = validate(text); !ok) return ok;
  return decodeValidated(text, "");
}

Status ObjectDecoder::decode(std::span<const RawMember> members) const {
  // The keys are already unescaped, so each member goes straight to member() with an empty path.
  // The first error stops the loop.
  for (const auto& m : members) {
    if (auto ok = member(m.key, m.raw, ""); !ok) return ok;
  }
  return {};
}

Status ObjectDecoder::decode(const bj::value& v) const {
  if (v.is_null()) return {};
  // A non-null value is written back to text and decoded. Output from write is well formed, so it
  // skips validation.
  return decodeValidated(write(v), "");
}

Status ObjectDecoder::decodeValidated(std::string_view text, std::string_view path) const {
  std::size_t i = skipSpace(text, 0);
  char c = text[i];
  // A null document leaves every output untouched.
  if (c == 'n') return {};
  if (c != '{') {
    if (path.empty()) {
      return fail(fmt::format("json: cannot unmarshal {} into value of type object", kindOfRaw(text.substr(i))));
    }
    return fail(fmt::format("json: cannot unmarshal {} into field {} of type object", kindOfRaw(text.substr(i)), path));
  }
  // One buffer reused across members; only keys with escapes or non-ASCII bytes are decoded into
  // it.
  std::string key;
  return forEachMember(text, i, [&](std::string_view keyBody, std::string_view raw) -> Status {
    std::string_view k = keyBody;
    if (!plainKey(keyBody)) {
      key.clear();
      appendUnescaped(key, keyBody);
      k = key;
    }
    return member(k, raw, path);
  });
}

Status ObjectDecoder::member(std::string_view key, std::string_view raw, std::string_view path) const {
  const Field* f = lookup(key);
  // Keys with no registered field are ignored.
  if (f == nullptr) return {};
  return apply(*f, raw, path);
}

Status ObjectDecoder::apply(const Field& f, std::string_view raw, std::string_view path) const {
  auto wrongType = [&](std::string_view want) { return fail(typeError(raw, path, f.name, want)); };
  // Every value is non-empty validated text, so its first byte tells its kind.
  const bool null = raw[0] == 'n';
  switch (f.kind) {
    case Kind::Raw:
      static_cast<std::string*>(f.out)->assign(raw);
      return {};
    case Kind::String:
      // null leaves the field as it was.
      if (null) return {};  // null leaves the field as it was
      if (raw[0] != '"') return wrongType("string");
      *static_cast<std::string*>(f.out) = unquote(raw);
      return {};
    case Kind::Bool:
    case Kind::OptionalBool: {
      if (null) {
        // null resets an optional field but leaves a plain bool or int64 as it was.
        if (f.kind == Kind::OptionalBool) static_cast<std::optional<bool>*>(f.out)->reset();
        return {};
      }
      if (raw[0] != 't' && raw[0] != 'f') return wrongType("bool");
      const bool b = raw[0] == 't';
      if (f.kind == Kind::OptionalBool) {
        *static_cast<std::optional<bool>*>(f.out) = b;
      } else {
        *static_cast<bool*>(f.out) = b;
      }
      return {};
    }
    case Kind::Int64:
    case Kind::OptionalInt64: {
      if (null) {
        if (f.kind == Kind::OptionalInt64) static_cast<std::optional<std::int64_t>*>(f.out)->reset();
        return {};
      }
      auto n = int64Of(raw, path, f.name);
      if (!n) return fail(n.error());
      if (f.kind == Kind::OptionalInt64) {
        *static_cast<std::optional<std::int64_t>*>(f.out) = *n;
      } else {
        *static_cast<std::int64_t*>(f.out) = *n;
      }
      return {};
    }
    case Kind::Nested:
      // given is written before the null check so that a null member clears it.
      if (f.out != nullptr) *static_cast<bool*>(f.out) = !null;
      if (null) return {};
      return f.nested->decodeValidated(raw, fieldPath(path, f.name));
    case Kind::Custom: {
      if (null) return {};
      // The raw text is parsed into a value before the custom decoder runs, and parse errors are
      // returned as they are.
      auto v = parse(raw);
      if (!v) return fail(v.error());
      return f.custom(*v);
    }
  }
  // Reached only if the switch falls through, which no case does.
  return {};
}

}  // namespace zonewarden::core::json
