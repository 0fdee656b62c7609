#include "core/net.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "core/utf8.hpp"

namespace zonewarden::core::net {
namespace {

std::optional<IpAddr> parseV4(std::string_view s) {
  std::uint8_t parts[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    // A leading zero is refused: "010" means 8 to some parsers and 10 to others.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    parts[i] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return IpAddr::v4(parts[0], parts[1], parts[2], parts[3]);
}

std::optional<IpAddr> parseV6(std::string_view s) {
  // Asio reads a zone ("fe80::1%eth0") into the address's scope, and its
  // text stops at a NUL: both make the text not an address here.
  if (s.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v6(std::string(s), ec);
  if (ec) return std::nullopt;
  return IpAddr::v6(a.to_bytes());
}

Error addrError(std::string_view addr, std::string_view why) {
  std::string msg = addr.empty() ? std::string(why) : fmt::format("address {}: {}", addr, why);
  return Error(kAddrError, std::move(msg));
}

}  // namespace

const ErrorKind kAddrError{"address error"};

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  IpAddr ip;
  ip.bytes_ = {a, b, c, d};
  ip.is4_ = true;
  return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& bytes) noexcept {
  IpAddr ip;
  ip.bytes_ = bytes;
  ip.is4_ = false;
  return ip;
}

bool IpAddr::is4In6() const noexcept {
  if (is4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IpAddr IpAddr::unmap() const noexcept {
  if (!is4In6()) return *this;
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

bool IpAddr::inPrefix(const IpAddr& prefix, int bits) const noexcept {
  IpAddr a = unmap();
  IpAddr p = prefix.unmap();
  if (a.is4_ != p.is4_ || bits < 0 || static_cast<std::size_t>(bits) > a.size() * 8) return false;
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (a.bytes_[i] != p.bytes_[i]) return false;
  }
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes_[full] & mask) == (p.bytes_[full] & mask);
}

bool IpAddr::isUnspecified() const noexcept {
  IpAddr a = unmap();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.bytes_[i] != 0) return false;
  }
  return true;
}

bool IpAddr::isLoopback() const noexcept {
  IpAddr a = unmap();
  if (a.is4_) return a.bytes_[0] == 127;
  static const IpAddr kOne = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return a == kOne;
}

bool IpAddr::isPrivate() const noexcept {
  IpAddr a = unmap();
  if (a.is4_) {
    return a.bytes_[0] == 10 || (a.bytes_[0] == 172 && (a.bytes_[1] & 0xf0) == 16) ||
           (a.bytes_[0] == 192 && a.bytes_[1] == 168);
  }
  return (a.bytes_[0] & 0xfe) == 0xfc;
}

bool IpAddr::isLinkLocalUnicast() const noexcept {
  IpAddr a = unmap();
  if (a.is4_) return a.bytes_[0] == 169 && a.bytes_[1] == 254;
  return a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
}

bool IpAddr::isLinkLocalMulticast() const noexcept {
  IpAddr a = unmap();
  if (a.is4_) return a.bytes_[0] == 224 && a.bytes_[1] == 0 && a.bytes_[2] == 0;
  return a.bytes_[0] == 0xff && (a.bytes_[1] & 0x0f) == 0x02;
}

bool IpAddr::isMulticast() const noexcept {
  IpAddr a = unmap();
  if (a.is4_) return (a.bytes_[0] & 0xf0) == 0xe0;
  return a.bytes_[0] == 0xff;
}

bool IpAddr::isGlobalUnicast() const noexcept {
  IpAddr a = unmap();
  if (a == v4(255, 255, 255, 255)) return false;
  return !a.isUnspecified() && !a.isLoopback() && !a.isMulticast() && !a.isLinkLocalUnicast();
}

std::string IpAddr::toString() const {
  IpAddr a = unmap();
  const auto& b = a.bytes_;
  if (a.is4_) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // RFC 5952: shorten the longest run of two or more zero groups, the
  // first one on a tie.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

std::optional<IpAddr> parseIp(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseV6(text);
  return parseV4(text);
}

Result<HostPort> splitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(addrError(hostport, kMissingPort));
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return fail(addrError(hostport, kMissingPort));
    if (end + 1 != i) {
      return fail(addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(addrError(hostport, kTooManyColons));
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail(addrError(hostport, "unexpected '[' in address"));
  if (hostport.find(']', k) != std::string_view::npos) return fail(addrError(hostport, "unexpected ']' in address"));
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

Error urlError(std::string_view url, std::string_view why) {
  return Error(kAddrError, fmt::format("url {}: {}", url, why));
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 reg-name: unreserved, sub-delims and percent escapes.
bool regNameOK(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < host.size() && isHex(host[i + 1]) && isHex(host[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

Result<UrlAuthority> urlAuthority(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(url[0])) return fail(urlError(url, "no scheme"));
  std::string_view scheme = url.substr(0, sep);
  auto schemeChar = [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; };
  if (!std::all_of(scheme.begin(), scheme.end(), schemeChar)) return fail(urlError(url, "bad scheme"));
  UrlAuthority out;
  out.scheme = toLowerASCII(scheme);
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return fail(urlError(url, "user information in URL"));
  std::string_view host, port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(urlError(url, "missing ']' in host"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail(urlError(url, "unexpected text after ']'"));
    if (!parseIp(host) || host.find(':') == std::string_view::npos) return fail(urlError(url, "bad IPv6 literal"));
    if (!after.empty()) hasPort = true, port = after.substr(1);
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) hasPort = true, port = authority.substr(colon + 1);
    if (!regNameOK(host)) return fail(urlError(url, "bad host"));
  }
  if (host.empty()) return fail(urlError(url, "empty host"));
  if (hasPort) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit) ||
        (!port.empty() && std::stoul(std::string(port)) > 65535)) {
      return fail(urlError(url, "bad port"));
    }
  }
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

}  // namespace zonewarden::core::net
