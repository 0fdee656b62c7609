// The origin TLS probe: before the proxy goes on for an address, that
// address must answer a TLS handshake on port 443 with a certificate chain
// that verifies against the system's trusted roots and names the address
// itself. Only public addresses are ever dialled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/net.hpp"

namespace zonewarden::dns {

// Connection and handshake together take at most this long.
inline constexpr std::chrono::milliseconds kProbeLimit{1200};
inline constexpr std::uint16_t kProbePort = 443;

// Every probe failure has the one message "origin TLS probe failed"; its
// cause carries one of these kinds and says what went wrong.
extern const core::ErrorKind kProbeNotAddress;  // the content is no IP address literal
extern const core::ErrorKind kProbeNotPublic;   // refused without connecting
extern const core::ErrorKind kProbeConnect;     // TCP connection failed
extern const core::ErrorKind kProbeHandshake;   // handshake or certificate check failed
extern const core::ErrorKind kProbeTimeout;     // the time limit ran out
extern const core::ErrorKind kProbeCancelled;   // the call was cancelled
extern const core::ErrorKind kProbeSetup;       // trust store or seam unusable

// For tests only: where the probe really connects and what it trusts. The
// certificate is still checked against the probed address, not the dial
// target, so a loopback server can stand in for a public one.
struct ProbeSeam {
  // A loopback IP literal and port to connect to instead of the probed
  // address on 443. Anything but a loopback address fails the probe.
  std::string dialHost;
  std::uint16_t dialPort = 0;
  // PEM file of the authorities to trust in place of the system's roots.
  std::string caFile;
  // In place of kProbeLimit.
  std::chrono::milliseconds limit = kProbeLimit;
  // Told the "host:port" the probe would have dialled without the seam.
  std::function<void(std::string_view)> onDial;
};

// Nothing when content (trimmed) is a public IP address that answers TLS
// 1.2 or later with a chain valid for that address; otherwise "origin TLS
// probe failed". A refused address is never connected to. The connection
// is closed right after the handshake, without sending anything; a cancel
// of the call aborts the probe at once. Runs on the calling thread.
core::Status probeOriginTLS(const core::CancelToken& cancel, std::string_view content,
                            const ProbeSeam* seam = nullptr);

// Whether an address may be probed: a global unicast address that is not
// private, loopback, link-local, unspecified, multicast, in 0.0.0.0/8 or in
// a NAT64 prefix. IPv4-mapped addresses answer as their IPv4 form.
bool publicProbeIP(const core::net::IpAddr& ip);

// Whether an IPv6 address lies in 64:ff9b::/96 (RFC 6052) or 64:ff9b:1::/48
// (RFC 8215). False for IPv4 and IPv4-mapped addresses.
bool nat64(const core::net::IpAddr& addr);

}  // namespace zonewarden::dns
