#include "dns/errors.hpp"

#include <string>

namespace zonewarden::dns {

core::Error publicErr(const core::Error& err, std::string_view token) {
  const std::string& text = err.message();
  if (token.empty() || text.find(token) == std::string::npos) return err;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(token, from)) != std::string::npos; from = at + token.size()) {
    out.append(text, from, at - from);
    out += "[redacted]";
  }
  out.append(text, from);
  return core::Error(std::move(out));
}

}  // namespace zonewarden::dns
