// JSON reading and writing by the service's rules, on top of Boost.JSON.
//
// Reading: one value and only white space after it; objects decode into
// records through a field table (exact name first, then ASCII
// case-insensitive; a later duplicate wins; null leaves the field; a wrong
// type is an error; unknown members are ignored). Raw values keep the exact
// bytes they had in the input.
//
// Writing: compact; members in the order they are written (records in
// declared order; use sortKeys for maps); "<" ">" "&" as \u003c \u003e
// \u0026; U+2028/U+2029 escaped; invalid UTF-8 as U+FFFD.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zonewarden::core::json {

namespace bj = boost::json;

// Nesting deeper than this is a decoding error, never a crash.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses exactly one JSON value followed only by white space. Invalid UTF-8
// inside strings is accepted and becomes U+FFFD, as Go's decoder does.
Result<bj::value> parse(std::string_view text);

// One member of an object with the exact bytes of its value in the source.
struct RawMember {
  std::string key;       // decoded key
  std::string_view raw;  // value bytes, a view into the source text
};

// Splits the text of one JSON object (white space around it allowed) into
// its members in source order, keeping each value's exact bytes. Validates
// the whole text; anything but an object is an error.
Result<std::vector<RawMember>> rawMembers(std::string_view text);

// Finds the member for a field among members: the last exact match, else
// the last ASCII case-insensitive match, else nullptr. (Go's decoder assigns
// each member in turn, so the last matching member wins.)
const RawMember* findMember(const std::vector<RawMember>& members, std::string_view field);

// Decodes a parsed object into a record through a field table.
class ObjectDecoder {
 public:
  using Custom = std::function<Status(const bj::value&)>;

  ObjectDecoder& field(std::string_view name, std::string* out);
  ObjectDecoder& field(std::string_view name, bool* out);
  ObjectDecoder& field(std::string_view name, std::int64_t* out);
  // A nested record or any other shape; called for non-null values only.
  ObjectDecoder& field(std::string_view name, Custom decode);

  // v must be an object (null decodes nothing); members are taken in source
  // order, so the last of duplicates wins. Errors name the field and types,
  // e.g. "json: cannot unmarshal number into field state_dir of type string".
  Status decode(const bj::value& v) const;

 private:
  struct Field {
    std::string name;
    Custom set;
  };
  std::vector<Field> fields_;
};

// Streaming writer that produces every byte of JSON the service emits.
// Commas and colons are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(std::int64_t i);
  void uinteger(std::uint64_t u);
  void number(double d);  // shortest form, integers without exponent, like Go
  void boolean(bool b);
  void null();
  // Already-valid JSON written compact (white space outside strings dropped,
  // "<" ">" "&" U+2028 U+2029 in strings escaped), otherwise byte for byte.
  void raw(std::string_view json);
  void value(const bj::value& v);

 private:
  void separate();
  std::string& out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

// Compact form of v.
std::string write(const bj::value& v);
// Indented form (Go's MarshalIndent with no prefix and the given indent): one
// member per line, ": " after keys, empty containers as [] and {}. No
// trailing line feed.
std::string writeIndented(const bj::value& v, std::string_view indent = "  ");
// Appends s as a quoted, escaped JSON string.
void appendString(std::string& out, std::string_view s);
// Sorts an object's members by ascending byte order of key (for maps).
void sortKeys(bj::object& o);

}  // namespace zonewarden::core::json
