#include "dns/errors.hpp"

#include <string>

namespace zonewarden::dns {

bool redact(std::string& text, std::string_view token) {
  if (token.empty() || text.find(token) == std::string::npos) return false;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(token, from)) != std::string::npos; from = at + token.size()) {
    out.append(text, from, at - from);
    out += "[redacted]";
  }
  out.append(text, from);
  text = std::move(out);
  return true;
}

core::Error publicErr(const core::Error& err, std::string_view token) {
  std::string text = err.message();
  if (!redact(text, token)) return err;
  return core::Error(std::move(text));
}

}  // namespace zonewarden::dns
