// Header fields of a request or a response. Names match without regard to
// ASCII letter case; every name is stored in canonical form ("Content-Type",
// "Mcp-Session-Id"), which is also the form written on HTTP/1.1.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zonewarden::http {

// Go's CanonicalMIMEHeaderKey: the first letter and every letter after a
// hyphen in upper case, the rest in lower case. A name holding a byte that
// is not a token character is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when it is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of the field, in the order received or added.
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces all values of the field with one.
  void set(std::string_view name, std::string_view value);
  // Adds one more value, keeping the existing ones.
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  void reserve(std::size_t n) { fields_.reserve(n); }
  const std::vector<Field>& fields() const noexcept { return fields_; }
  bool empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace zonewarden::http
