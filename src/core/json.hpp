// JSON reading and writing by the service's rules, on top of Boost.JSON.
//
// Reading: one value and only white space after it; objects decode into
// records through a field table (ObjectDecoder: exact name first, then
// ASCII case-insensitive; a later duplicate wins; null leaves the field; a
// wrong type is an error; unknown members are ignored), from the text or
// from members split already. Raw values keep the exact bytes they had in
// the input.
//
// Writing: compact; members in the order they are written (records in
// declared order; use sortKeys for maps); "<" ">" "&" as \u003c \u003e
// \u0026; U+2028/U+2029 escaped; invalid UTF-8 as U+FFFD.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace zonewarden::core::json {

namespace bj = boost::json;

// Nesting deeper than this is a decoding error, never a crash.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses exactly one JSON value followed only by white space. Invalid UTF-8
// inside strings is accepted and becomes U+FFFD, and so does an escaped
// lone surrogate (\ud800), as Go's decoder does. Integers stay int64 or
// uint64; larger ones become doubles; a number beyond double range is an
// error.
Result<bj::value> parse(std::string_view text);

// Checks that text is one JSON value followed only by white space, without
// building it. Same rules and messages as parse, except that numbers are
// not converted (1e400 is valid here, as in Go's json.Valid).
Status validate(std::string_view text);

// One member of an object with the exact bytes of its value in the source.
struct RawMember {
  std::string key;       // decoded key
  std::string_view raw;  // value bytes, a view into the source text
};

// Splits the text of one JSON object (white space around it allowed) into
// its members in source order, keeping each value's exact bytes and every
// repeated key. Validates the whole text; anything but an object is an
// error.
Result<std::vector<RawMember>> rawMembers(std::string_view text);

// Finds the member for a field among members: the last exact match, else
// the last ASCII case-insensitive match, else nullptr. (Go's decoder assigns
// each member in turn, so the last matching member wins.)
const RawMember* findMember(const std::vector<RawMember>& members, std::string_view field);

// The decoded text of a raw JSON string value (with its quotes); escapes
// resolved, invalid UTF-8 and lone surrogates as U+FFFD. raw must be a
// validated string literal.
std::string unquote(std::string_view raw);

// Decodes an object into a record through a field table: the one place
// where members meet fields. Each member fills the field of its exact name,
// else one equal to it without regard to ASCII case; members are applied in
// source order, so the last of repeated keys wins even when it is null or
// differs only in case; null leaves a field as it was (an optional becomes
// absent again); a wrong type is an error that names the field and types,
// e.g. "json: cannot unmarshal number into field state_dir of type string".
// Members that name no field are ignored. The table only points at its
// targets, which must outlive it.
class ObjectDecoder {
 public:
  using Custom = std::function<Status(const bj::value&)>;

  ObjectDecoder& field(std::string_view name, std::string* out);
  ObjectDecoder& field(std::string_view name, bool* out);
  // Integers only, like Go's int64: 1.5, 1e3 and out-of-range numbers are
  // errors.
  ObjectDecoder& field(std::string_view name, std::int64_t* out);
  // Optionals: a value sets them, null makes them absent again.
  ObjectDecoder& field(std::string_view name, std::optional<bool>* out);
  ObjectDecoder& field(std::string_view name, std::optional<std::int64_t>* out);
  // A nested record; its errors name the field as "outer.inner". The nested
  // decoder must outlive this one. Repeated members decode into the same
  // record, each updating only what it names.
  ObjectDecoder& field(std::string_view name, const ObjectDecoder& nested);
  // The same, telling whether the record is given: *given follows the last
  // member that fills the field (true for an object, false for null).
  ObjectDecoder& field(std::string_view name, const ObjectDecoder& nested, bool* given);
  // Any other shape; called with the parsed value, for non-null values only.
  ObjectDecoder& field(std::string_view name, Custom decode);
  // The exact bytes of the member's value, whatever its type ("null"
  // included, like Go's json.RawMessage).
  ObjectDecoder& fieldRaw(std::string_view name, std::string* out);
  // Room for n fields, for a table built per use.
  void reserve(std::size_t n) { fields_.reserve(n); }

  // Decodes the text of one JSON value (validated here): an object is
  // decoded, null decodes nothing, anything else is an error.
  Status decode(std::string_view text) const;
  Status decode(const char* text) const { return decode(std::string_view(text)); }
  // The same for the members of an object split already, as rawMembers
  // gives them (every repeated key kept, in source order).
  Status decode(std::span<const RawMember> members) const;
  Status decode(const std::vector<RawMember>& members) const { return decode(std::span<const RawMember>(members)); }
  // The same for a value parsed already. A parsed object keeps one member
  // per key (the last value at the first key's place), so prefer the text
  // or the members wherever repeated keys matter.
  Status decode(const bj::value& v) const;

 private:
  enum class Kind { String, Bool, Int64, OptionalBool, OptionalInt64, Nested, Custom, Raw };
  struct Field {
    std::string name;
    Kind kind;
    void* out = nullptr;
    const ObjectDecoder* nested = nullptr;
    Custom custom;
  };
  const Field* lookup(std::string_view key) const;
  Status decodeValidated(std::string_view text, std::string_view path) const;
  Status member(std::string_view key, std::string_view raw, std::string_view path) const;
  Status apply(const Field& f, std::string_view raw, std::string_view path) const;
  std::vector<Field> fields_;
};

// Streaming writer that produces every byte of JSON the service emits.
// Commas and colons are placed automatically. It appends to the caller's
// string and keeps no state of its own beyond where its output began.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), start_(out.size()) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(std::int64_t i);
  void uinteger(std::uint64_t u);
  // Go's float64 form: shortest round trip, plain notation for
  // 1e-6 <= |d| < 1e21 (900, 1.5), exponent otherwise (1e+21, 1e-7). NaN
  // and infinities have no JSON form and are written null.
  void number(double d);
  void boolean(bool b);
  void null();
  // Already-valid JSON written compact (white space outside strings dropped,
  // "<" ">" "&" U+2028 U+2029 in strings escaped, invalid UTF-8 as U+FFFD),
  // otherwise byte for byte, numbers as given. Empty input is written null.
  void raw(std::string_view json);
  void value(const bj::value& v);

  // Members: the key, then the value in the form above.
  void member(std::string_view k, std::string_view s) {
    key(k);
    string(s);
  }
  void member(std::string_view k, const char* s) { member(k, std::string_view(s)); }
  void member(std::string_view k, bool b) {
    key(k);
    boolean(b);
  }
  void member(std::string_view k, double d) {
    key(k);
    number(d);
  }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void member(std::string_view k, I i) {
    key(k);
    if constexpr (std::is_signed_v<I>) integer(i);
    else uinteger(i);
  }
  // A string member left out when the string is empty.
  void memberIfSet(std::string_view k, std::string_view s) {
    if (!s.empty()) member(k, s);
  }
  // The key of a member and the opening of its object or array value.
  void beginObject(std::string_view k) {
    key(k);
    beginObject();
  }
  void beginArray(std::string_view k) {
    key(k);
    beginArray();
  }

 private:
  void separate();
  std::string& out_;
  std::size_t start_;
};

// Compact form of v.
std::string write(const bj::value& v);
// Indented form (Go's MarshalIndent with no prefix and the given indent): one
// member per line, ": " after keys, empty containers as [] and {}. No
// trailing line feed.
std::string writeIndented(const bj::value& v, std::string_view indent = "  ");
// Re-indents compact JSON (as Writer produces) the same way, appending to out.
void appendIndented(std::string& out, std::string_view compact, std::string_view indent = "  ");
// Appends s as a quoted, escaped JSON string.
void appendString(std::string& out, std::string_view s);
// Sorts an object's members by ascending byte order of key (for maps).
void sortKeys(bj::object& o);

}  // namespace zonewarden::core::json
