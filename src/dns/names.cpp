#include "dns/names.hpp"

#include <idn2.h>

#include <cstdlib>

#include "core/format.hpp"
#include "core/utf8.hpp"

namespace zonewarden::dns {

namespace {

bool ascii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One label (or a run that UTS #46 maps to several, such as "a。b") to
// A-labels.
core::Result<std::string> toALabel(std::string_view label, std::string_view whole) {
  const std::string in(label);
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return core::fail(fmt::format("name {}: {}", core::quoted(whole), idn2_strerror(rc)));
  std::string s(out);
  idn2_free(out);
  return core::toLowerASCII(s);
}

// The name as a message shows it: at most its first 64 bytes.
std::string shown(std::string_view host) {
  return host.size() > 64 ? std::string(host.substr(0, 64)) + "..." : std::string(host);
}

// What DNS allows of a name in A-labels: 253 bytes, 63 a label. A longer
// name would only make a longer request the API refuses.
core::Result<std::string> withinDNS(std::string host) {
  if (host.size() > kMaxNameBytes) {
    return core::fail(fmt::format("name {} is {} bytes, longer than the {} DNS allows", core::quoted(shown(host)),
                                  host.size(), kMaxNameBytes));
  }
  for (std::size_t from = 0; from <= host.size();) {
    std::size_t dot = host.find('.', from);
    if (dot == std::string::npos) dot = host.size();
    if (dot - from > kMaxLabelBytes) {
      return core::fail(fmt::format("name {} has a label of {} bytes, longer than the {} DNS allows",
                                    core::quoted(shown(host)), dot - from, kMaxLabelBytes));
    }
    from = dot + 1;
  }
  return host;
}

}  // namespace

std::string canonHost(std::string_view s) {
  std::string out = core::toLowerASCII(core::trimSpace(s));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

core::Result<std::string> asciiHost(std::string_view s) {
  std::string host = canonHost(s);
  if (ascii(host)) return withinDNS(std::move(host));
  // No character takes more than four bytes: a longer text cannot become a
  // name DNS allows, and is not handed to the IDNA conversion.
  if (host.size() > 4 * kMaxNameBytes) return withinDNS(std::move(host));
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = host.find('.', from);
    const std::string_view label = std::string_view(host).substr(from, dot - from);
    if (ascii(label)) {
      out += label;
    } else {
      auto a = toALabel(label, host);
      if (!a) return a;
      out += *a;
    }
    if (dot == std::string::npos) break;
    out += '.';
    from = dot + 1;
  }
  // A mapped full stop at the end ("bücher。") leaves one dot behind.
  return withinDNS(canonHost(out));
}

core::Result<std::string> canonRecordName(std::string_view zone, std::string_view name) {
  auto z = asciiHost(zone);
  if (!z) return z;
  auto n = asciiHost(name);
  if (!n) return n;
  if (z->empty() || n->empty()) return *n;
  if (*n == "@" || *n == *z) return *z;
  if (n->size() > z->size() && n->ends_with(*z) && (*n)[n->size() - z->size() - 1] == '.') return *n;
  if (n->find('.') == std::string::npos) return withinDNS(*n + "." + *z);
  return core::fail(fmt::format("name {} is not in zone {}", *n, *z));
}

core::Status canonZoneAndName(std::string_view zoneIn, std::string_view nameIn, std::string& zone, std::string& name) {
  auto z = asciiHost(zoneIn);
  if (!z) return core::fail(z.error());
  auto n = canonRecordName(*z, nameIn);
  if (!n) return core::fail(n.error());
  zone = std::move(*z);
  name = std::move(*n);
  return {};
}

std::string canonType(std::string_view type) {
  std::string out(core::trimSpace(type));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace zonewarden::dns
