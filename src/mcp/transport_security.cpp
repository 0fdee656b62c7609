#include "mcp/transport_security.hpp"

#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/net.hpp"
#include "core/utf8.hpp"

namespace zonewarden::mcp {

namespace {

constexpr std::string_view kRefusePlain =
    "mcp: refusing to listen on %s without TLS.\n"
    "  This address is reachable from the network, and authentication is a bearer\n"
    "  token sent in a header -- without TLS every request puts that credential on\n"
    "  the wire in cleartext, and these agents can act on the host.\n"
    "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
    "  key so the listener is HTTPS. There is deliberately no option to do neither.";

constexpr std::string_view kCANeedsTLS =
    "mcp: clientCAFile is set but tlsCert/tlsKey are not.\n"
    "  Client certificates are presented during a TLS handshake, so requiring\n"
    "  them without serving TLS would silently verify nothing.";

}  // namespace

bool isLoopbackAddr(std::string_view host) {
  std::string h = core::toLowerASCII(core::trimSpace(host));
  if (h.starts_with('[')) h.erase(0, 1);
  if (h.ends_with(']')) h.pop_back();
  if (h.empty()) return false;
  if (h == "localhost" || h == "localhost.localdomain" || h.ends_with(".localhost")) return true;
  auto ip = core::net::parseIp(h);
  if (!ip || ip->isUnspecified()) return false;
  return ip->isLoopback();
}

core::Status requireTLSOffLoopback(const Server& s) {
  const bool cert = !s.TLSCertFile.empty();
  const bool key = !s.TLSKeyFile.empty();
  if (cert && key) return {};
  auto hp = core::net::splitHostPort(s.Addr);
  if (!hp) return core::fail(core::errorf("mcp: cannot parse listen address %q: %w", s.Addr, hp.error()));
  if (isLoopbackAddr(hp->host)) return {};
  if (cert != key)
    return core::fail(core::format("mcp: listening on %s needs BOTH a certificate and a key; only one was given", s.Addr));
  return core::fail(core::format(kRefusePlain, s.Addr));
}

core::Result<std::vector<std::string>> clientCAPool(const std::string& file) {
  // A CA bundle is public material, so unlike token files it may be a link.
  auto pem = core::fs::readFile(file);
  if (!pem) return core::fail(core::errorf("mcp: client CA %s: %w", file, pem.error()));
  auto certs = http::pemCertificates(*pem);
  if (certs.empty()) return core::fail(core::format("mcp: client CA %s contains no PEM certificates", file));
  return certs;
}

core::Result<std::optional<http::TlsSettings>> tlsConfig(const Server& s) {
  if (s.ClientCAFile.empty()) return std::optional<http::TlsSettings>();
  if (s.TLSCertFile.empty() || s.TLSKeyFile.empty()) return core::fail(std::string(kCANeedsTLS));
  auto pool = clientCAPool(s.ClientCAFile);
  if (!pool) return core::fail(pool.error());
  http::TlsSettings out;
  out.clientCAs = std::move(*pool);
  return std::optional<http::TlsSettings>(std::move(out));
}

}  // namespace zonewarden::mcp
