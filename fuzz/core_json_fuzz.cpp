// Parses arbitrary bytes with every reader and checks the invariants the
// rest of the service relies on: what parses writes back to text that
// parses to the same value, output is valid UTF-8 with HTML characters and
// line separators escaped, raw member bytes are valid values, and the
// readers agree on what is valid.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace json = zonewarden::core::json;
namespace bj = boost::json;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool isNumber(const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Equality that lets 5.0 and 5 match: the writer prints integral doubles
// without a fraction, and they come back as integers.
bool same(const bj::value& a, const bj::value& b) {
  if (isNumber(a) && isNumber(b)) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    auto it = y.begin();
    for (const auto& kv : x) {
      if (kv.key() != it->key() || !same(kv.value(), it->value())) return false;
      ++it;
    }
    return true;
  }
  return a == b;
}

void checkOutput(std::string_view out) {
  check(zonewarden::core::utf8::valid(out));
  // Outside strings JSON has none of these, so any occurrence is unescaped.
  check(out.find_first_of("<>&") == std::string_view::npos);
  check(out.find("\xe2\x80\xa8") == std::string_view::npos && out.find("\xe2\x80\xa9") == std::string_view::npos);
}

void checkWriters(std::string_view text, const bj::value& v) {
  std::string once = json::write(v);
  checkOutput(once);
  auto again = json::parse(once);
  check(again.has_value() && same(v, *again) && json::write(*again) == once);

  auto indented = json::parse(json::writeIndented(v));
  check(indented.has_value() && json::write(*indented) == once);

  std::string raw;
  json::Writer(raw).raw(text);
  checkOutput(raw);
  auto fromRaw = json::parse(raw);
  check(fromRaw.has_value() && json::write(*fromRaw) == once);
}

void checkMembers(std::string_view text, const zonewarden::core::Result<bj::value>& v) {
  auto members = json::rawMembers(text);
  if (!members) {
    check(!v || !v->is_object());
    return;
  }
  check(json::validate(text).has_value());
  for (const auto& m : *members) check(json::validate(m.raw).has_value());
  if (!v) return;  // a number beyond double range somewhere
  check(v->is_object());
  const auto& o = v->get_object();
  for (const auto& m : *members) check(o.contains(m.key));
  // The parsed object keeps the last value of each key.
  for (const auto& kv : o) {
    const json::RawMember* last = nullptr;
    for (const auto& m : *members) {
      if (m.key == kv.key()) last = &m;
    }
    check(last != nullptr);
    auto mv = json::parse(last->raw);
    check(mv.has_value() && json::write(*mv) == json::write(kv.value()));
  }
}

// A record and its field table; the table points into the record, so it
// stays where it was built.
struct Decoded {
  std::string a, e, raw;
  bool b = false;
  std::int64_t c = 0;
  json::ObjectDecoder inner, outer;
  Decoded() {
    inner.field("e", &e);
    outer.field("a", &a).field("b", &b).field("c", &c).field("d", inner).fieldRaw("f", &raw);
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  bool operator==(const Decoded& o) const { return a == o.a && b == o.b && c == o.c && e == o.e && raw == o.raw; }
};

void checkDecoder(std::string_view text, const zonewarden::core::Result<bj::value>& v) {
  Decoded d;
  auto ok = d.outer.decode(text);
  // The same table over the members split already reads the same.
  if (auto members = json::rawMembers(text)) {
    Decoded m;
    auto fromMembers = m.outer.decode(*members);
    check(fromMembers.has_value() == ok.has_value());
    if (ok && fromMembers) check(d == m);
    if (!ok && !fromMembers) check(ok.error().message() == fromMembers.error().message());
  }
  if (!ok) return;
  check(json::validate(text).has_value());
  check(zonewarden::core::utf8::valid(d.a) && zonewarden::core::utf8::valid(d.e));
  if (!d.raw.empty()) check(json::validate(d.raw).has_value());
  // Decoding the parsed value applies a subset of the same members, with
  // numbers re-written, so it cannot fail where the text succeeded.
  if (v) check(d.outer.decode(*v).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (v) {
    check(json::validate(text).has_value());
    checkWriters(text, *v);
  }
  checkMembers(text, v);
  checkDecoder(text, v);
  return 0;
}
