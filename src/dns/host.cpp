#include "dns/host.hpp"

#include "core/utf8.hpp"

namespace zonewarden::dns {

std::string canonHost(std::string_view s) {
  std::string out = core::toLowerASCII(core::trimSpace(s));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace zonewarden::dns
