#include "mcp/transport_security.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/crypto.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/net.hpp"
#include "core/utf8.hpp"
#include "mcp/server.hpp"

namespace zonewarden::mcp {

namespace {

constexpr std::string_view kRefusePlain =
    "mcp: refusing to listen on {} without TLS.\n"
    "  This address is reachable from the network, and authentication is a bearer\n"
    "  token sent in a header -- without TLS every request puts that credential on\n"
    "  the wire in cleartext, and these agents can act on the host.\n"
    "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
    "  key so the listener is HTTPS. There is deliberately no option to do neither.";

constexpr std::string_view kCANeedsTLS =
    "mcp: clientCAFile is set but tlsCert/tlsKey are not.\n"
    "  Client certificates are presented during a TLS handshake, so requiring\n"
    "  them without serving TLS would silently verify nothing.";

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

std::string asn1Text(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The last common name of a distinguished name, as Go's pkix.Name keeps it.
std::string commonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  std::string cn;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
    cn = asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  }
  return cn;
}

std::string serialText(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial == nullptr) return "<nil>";
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return "<nil>";
  char* dec = BN_bn2dec(bn);
  BN_free(bn);
  if (dec == nullptr) return "<nil>";
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

std::vector<std::string> subjectAltNames(X509* cert) {
  std::vector<std::string> dns, uris, emails;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
      switch (gn->type) {
        case GEN_DNS: dns.push_back(asn1Text(gn->d.dNSName)); break;
        case GEN_URI: uris.push_back(asn1Text(gn->d.uniformResourceIdentifier)); break;
        case GEN_EMAIL: emails.push_back(asn1Text(gn->d.rfc822Name)); break;
        default: break;  // IP addresses and other forms are not listed
      }
    }
    GENERAL_NAMES_free(names);
  }
  std::vector<std::string> out = std::move(dns);
  out.insert(out.end(), uris.begin(), uris.end());
  out.insert(out.end(), emails.begin(), emails.end());
  return out;
}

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
  if (!hp) return core::fail(core::errorf("mcp: cannot parse listen address {}: {}", core::quoted(s.Addr), hp.error()));
  if (isLoopbackAddr(hp->host)) return {};
  if (cert != key)
    return core::fail(
        fmt::format("mcp: listening on {} needs BOTH a certificate and a key; only one was given", s.Addr));
  return core::fail(fmt::format(kRefusePlain, s.Addr));
}

core::Result<std::vector<std::string>> clientCAPool(const std::string& file) {
  // A CA bundle is public material, so unlike token files it may be a link;
  // but whoever may write the file it leads to decides who may connect.
  auto pem = core::fs::readFile(file, [&file](const struct stat& st) -> core::Status {
    if (!core::fs::isRegular(st)) return core::fail(fmt::format("mcp: client CA {} is not a regular file", file));
    if (core::fs::groupOrWorldWritable(st)) {
      return core::fail(fmt::format("mcp: client CA {} is group- or world-writable (mode {:o}); refusing", file,
                                    core::fs::permBits(st)));
    }
    return {};
  });
  if (!pem && pem.error().sysErrno() == 0) return core::fail(pem.error());
  if (!pem) return core::fail(core::errorf("mcp: client CA {}: {}", file, pem.error()));
  auto certs = http::pemCertificates(*pem);
  if (certs.empty()) return core::fail(fmt::format("mcp: client CA {} contains no PEM certificates", file));
  return certs;
}

core::Status checkTLSKey(const std::string& file) {
  auto st = core::fs::lstat(file);
  if (!st) return core::fail(core::errorf("mcp: TLS key {}: {}", file, st.error()));
  if (core::fs::isSymlink(*st)) return core::fail(fmt::format("mcp: TLS key {} is a symlink; refusing", file));
  if (!core::fs::isRegular(*st)) return core::fail(fmt::format("mcp: TLS key {} is not a regular file", file));
  const unsigned mode = core::fs::permBits(*st);
  if ((mode & 0026) != 0) {
    return core::fail(
        fmt::format("mcp: TLS key {} may be read by others or written by its group or others (mode "
                    "{:#o}) -- chmod 0600 {} (or 0640, its group the service's)",
                    file, mode, file));
  }
  return {};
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

bool requireClientCert(const Server& s) { return !core::trimSpace(s.ClientCAFile).empty(); }

std::optional<Peer> peerFromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::nullopt;
  Peer peer;
  peer.CommonName = commonName(X509_get_subject_name(cert.get()));
  peer.Serial = serialText(cert.get());
  peer.Fingerprint = core::crypto::hex(core::crypto::sha256(der));
  peer.Issuer = commonName(X509_get_issuer_name(cert.get()));
  peer.SANs = subjectAltNames(cert.get());
  return peer;
}

std::optional<Peer> peerFromRequest(const http::Request& r) {
  if (!r.tls || r.peerCertificates.empty() || r.peerCertificates.front().empty()) return std::nullopt;
  return peerFromDER(r.peerCertificates.front());
}

}  // namespace zonewarden::mcp
