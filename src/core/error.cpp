#include "core/error.hpp"

#include <cstring>

namespace zonewarden::core {

Error Error::wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fromErrno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(err, buf, sizeof buf);
#else
  const char* text = strerror_r(err, buf, sizeof buf) == 0 ? buf : "unknown error";
#endif
  std::string msg(text);
  // Go style: system messages start in lower case ("no such file or directory").
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && (msg.size() < 2 || !(msg[1] >= 'A' && msg[1] <= 'Z'))) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  Error e(std::move(msg));
  e.errno_ = err;
  return e;
}

int Error::sysErrno() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::is(const ErrorKind& kind) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

}  // namespace zonewarden::core
