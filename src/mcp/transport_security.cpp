#include "mcp/transport_security.hpp"

#include <fcntl.h>

#include <cerrno>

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

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A CA bundle is public material, so unlike token files it may be a link.
core::Result<std::string> readWhole(const std::string& file) {
  core::fs::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::fail(core::errorf("open %s: %w", file, core::Error::fromErrno(errno)));
  auto data = core::fs::readAll(fd.get());
  if (!data) {
    const core::Error& e = data.error();
    return core::fail(core::errorf("read %s: %w", file, e.cause() != nullptr ? *e.cause() : e));
  }
  return data;
}

}  // namespace

bool isLoopbackAddr(std::string_view host) {
  std::string h = asciiLower(core::trimSpace(host));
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
  auto pem = readWhole(file);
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
