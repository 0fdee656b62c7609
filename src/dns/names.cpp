#include "dns/names.hpp"

#include "core/utf8.hpp"

namespace zonewarden::dns {

std::string canonHost(std::string_view s) {
  std::string out = core::toLowerASCII(core::trimSpace(s));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string canonRecordName(std::string_view zone, std::string_view name) {
  const std::string z = canonHost(zone);
  std::string n = canonHost(name);
  if (z.empty() || n.empty() || n == z) return n;
  if (n.size() > z.size() && n.ends_with(z) && n[n.size() - z.size() - 1] == '.') return n;
  if (n.find('.') == std::string::npos) return n + "." + z;
  return n;
}

std::string canonType(std::string_view type) {
  std::string out(core::trimSpace(type));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace zonewarden::dns
