// IP address parsing and classification, and host/port splitting with the
// rules of Go's net package. Pure text and byte handling: nothing here
// resolves names or touches the network.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zonewarden::core::net {

// An IPv4 or IPv6 address. IPv4 addresses are kept in their 4-byte form;
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) stay IPv6 until unmap() and
// are classified as the IPv4 address they carry.
class IpAddr {
 public:
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
  static IpAddr v6(const std::array<std::uint8_t, 16>& bytes) noexcept;

  bool is4() const noexcept { return is4_; }
  bool is6() const noexcept { return !is4_; }
  bool is4In6() const noexcept;
  // The IPv4 form of an IPv4-mapped address; any other address unchanged.
  IpAddr unmap() const noexcept;

  // 4 bytes for IPv4, 16 for IPv6.
  std::size_t size() const noexcept { return is4_ ? 4 : 16; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }

  // Go's net.IP classification; a mapped address answers as its IPv4 form.
  bool isUnspecified() const noexcept;        // 0.0.0.0, ::
  bool isLoopback() const noexcept;           // 127.0.0.0/8, ::1
  bool isPrivate() const noexcept;            // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isLinkLocalUnicast() const noexcept;   // 169.254/16, fe80::/10
  bool isLinkLocalMulticast() const noexcept; // 224.0.0/24, ff02::/16
  bool isMulticast() const noexcept;          // 224/4, ff00::/8
  // Not unspecified, loopback, multicast, link-local unicast or the IPv4
  // broadcast address. Private addresses are global unicast (as in Go).
  bool isGlobalUnicast() const noexcept;

  // Whether the first `bits` bits equal those of `prefix` (same family,
  // compared after unmapping both).
  bool inPrefix(const IpAddr& prefix, int bits) const noexcept;

  // Go's text form: dotted quad for IPv4 and mapped addresses, RFC 5952
  // (lower case, longest zero run shortened) for IPv6.
  std::string toString() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  bool is4_ = true;
};

// Parses a dotted-quad IPv4 address (exactly four decimal parts of 0-255,
// no leading zeros) or an IPv6 address in any RFC 4291 text form, including
// an embedded dotted quad. A zone ("fe80::1%eth0"), brackets, a prefix length
// or surrounding white space make the text not an address.
std::optional<IpAddr> parseIp(std::string_view text);

// Identifies errors from splitHostPort.
extern const ErrorKind kAddrError;

struct HostPort {
  std::string host;
  std::string port;
};

// Go's net.SplitHostPort: "host:port", "[v6]:port"; messages such as
// "address 127.0.0.1: missing port in address". The port is not checked.
Result<HostPort> splitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// The parts of an absolute URL's authority that security checks look at.
struct UrlAuthority {
  std::string scheme;  // lower case
  std::string host;    // as written; an IPv6 literal without its brackets
  std::string port;    // digits, or empty when the URL names none
};

// Splits "scheme://host[:port]" off the front of a URL by hand, for the
// checks that decide where a request may go or come from. Unlike a
// lenient parser it never lets an address literal end early: the host is
// everything of the authority up to ':', '/', '?', '#' or the end, so
// "http://127.0.0.1.evil.example" names the host "127.0.0.1.evil.example".
// Refused (kAddrError): no "scheme://", user information ('@'), an empty
// host, a host with characters a URL host cannot hold, a bracketed host
// that is not an IPv6 address or is followed by anything but ':' or the
// end of the authority, and a port that is not 0-65535 in decimal digits.
Result<UrlAuthority> urlAuthority(std::string_view url);

}  // namespace zonewarden::core::net
