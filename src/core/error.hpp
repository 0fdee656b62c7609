// Errors as values. An Error carries one message; a wrapped cause stays
// attached so callers can test for it (like errors.Is) without parsing text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zonewarden::core {

// Identity of a recognisable error. Define one as a constant with static
// storage duration; errors compare by the kind's address, never by text.
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(const ErrorKind& kind, std::string message) : msg_(std::move(message)), kind_(&kind) {}

  // An error whose text is `message` (which already contains the cause's
  // text where the template said %w) and whose cause is `cause`.
  static Error wrap(std::string message, Error cause);
  // An error from a system errno value; the text is strerror's.
  static Error fromErrno(int err);

  const std::string& message() const noexcept { return msg_; }
  const Error* cause() const noexcept { return cause_.get(); }
  const ErrorKind* kind() const noexcept { return kind_; }
  // errno of the first system error in the chain, or 0.
  int sysErrno() const noexcept;

  // True when this error or any cause in its chain has the given kind.
  bool is(const ErrorKind& kind) const noexcept;

  Error& withKind(const ErrorKind& kind) & noexcept {
    kind_ = &kind;
    return *this;
  }
  Error&& withKind(const ErrorKind& kind) && noexcept {
    kind_ = &kind;
    return std::move(*this);
  }

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace zonewarden::core
