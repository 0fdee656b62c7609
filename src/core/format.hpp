// Message templates with the placeholders the service's messages use:
//   %s text as it is      %d decimal integer     %q Go-style quoted text
//   %o octal, no prefix   %#o octal with a 0     %v plain form of any value
//   %w the wrapped cause's message (errorf keeps the cause attached)   %% a percent sign
// A placeholder without an argument prints "%!s(MISSING)", like Go; extra
// arguments are ignored. Formatting never throws.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"

namespace zonewarden::core {

class FmtArg {
 public:
  enum class Type { Text, Signed, Unsigned, Float, Bool, Err };

  FmtArg(std::string_view s) : type_(Type::Text), text_(s) {}
  FmtArg(const std::string& s) : type_(Type::Text), text_(s) {}
  FmtArg(const char* s) : type_(Type::Text), text_(s == nullptr ? std::string_view("<nil>") : std::string_view(s)) {}
  FmtArg(bool b) : type_(Type::Bool), u_(b ? 1 : 0) {}
  FmtArg(double d) : type_(Type::Float), d_(d) {}
  FmtArg(const Error& e) : type_(Type::Err), err_(&e) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  FmtArg(I i) {
    if constexpr (std::is_signed_v<I>) {
      type_ = Type::Signed;
      i_ = static_cast<std::int64_t>(i);
    } else {
      type_ = Type::Unsigned;
      u_ = static_cast<std::uint64_t>(i);
    }
  }

  Type type() const noexcept { return type_; }
  std::string_view text() const noexcept { return text_; }
  std::int64_t i() const noexcept { return i_; }
  std::uint64_t u() const noexcept { return u_; }
  double d() const noexcept { return d_; }
  const Error* err() const noexcept { return err_; }

 private:
  Type type_ = Type::Text;
  std::string_view text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
};

std::string vformat(std::string_view tmpl, std::initializer_list<FmtArg> args);

template <typename... A>
std::string format(std::string_view tmpl, const A&... args) {
  return vformat(tmpl, {FmtArg(args)...});
}

// Formats the message; the first Error argument (the one %w names) becomes
// the cause of the result.
Error verrorf(std::string_view tmpl, std::initializer_list<FmtArg> args);

template <typename... A>
Error errorf(std::string_view tmpl, const A&... args) {
  return verrorf(tmpl, {FmtArg(args)...});
}

// Go's strconv.Quote: double quotes, backslash escapes for quotes,
// backslashes and unprintable characters; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

}  // namespace zonewarden::core
