#include "mcp/admission.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "auth/bearer.hpp"
#include "core/crypto.hpp"
#include "core/net.hpp"
#include "core/utf8.hpp"
#include "mcp/server.hpp"
#include "mcp/streamable.hpp"

namespace zonewarden::mcp {
namespace {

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

std::optional<std::string> admitIdentified(const Server& s, std::string_view token) {
  std::optional<std::string> who = s.IdentifyAgent(token);
  if (who) {
    std::string_view id = core::trimSpace(*who);
    if (id.empty()) return std::nullopt;
    // A token may not be both an agent's and the shared token.
    if (s.Validator && s.Validator->Valid(token)) return std::nullopt;
    return std::string(id);
  }
  if (s.AcceptSharedToken && s.Validator && s.Validator->Valid(token)) return std::string("(shared token)");
  return std::nullopt;
}

std::optional<std::string> admit(const Server& s, std::string_view token) {
  token = core::trimSpace(token);
  if (token.empty()) return std::nullopt;
  if (s.IdentifyAgent) return admitIdentified(s, token);
  if (s.Validator && s.Validator->Valid(token)) return std::string();
  return std::nullopt;
}

Caller callerFromRequest(const http::Request& r) {
  std::string_view authz = r.headers.get("Authorization");
  Caller c{auth::TokenID(authz), auth::TokenFingerprint(authz), r.remoteAddr};
  if (auto hp = core::net::splitHostPort(r.remoteAddr); hp && !hp->host.empty()) c.RemoteAddr = hp->host;
  return c;
}

void WithAgent(RequestContext& ctx, std::string_view identity) {
  identity = core::trimSpace(identity);
  if (!identity.empty()) ctx.identity = std::string(identity);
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

std::string_view requestIdentity(const http::Request& r) {
  const auto* attached = std::any_cast<RequestContext>(&r.context);
  return attached != nullptr ? std::string_view(attached->identity) : std::string_view();
}

const RequestContext& requestContext(http::Request& r) {
  if (const auto* attached = std::any_cast<RequestContext>(&r.context)) return *attached;
  RequestContext ctx;
  ctx.cancel = r.done;
  return std::any_cast<const RequestContext&>(r.context = std::move(ctx));
}

http::Middleware authMiddleware(Server& s) {
  return [&s](http::Handler inner) -> http::Handler {
    // Fixed before serving starts.
    const bool needCert = requireClientCert(s);
    return [&s, needCert, inner = std::move(inner)](http::Request& r,
                                                    http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      auto& h = w.header();
      h.add("Vary", "Origin");
      std::string_view origin = r.headers.get("Origin");
      if (!origin.empty()) {
        if (originOK(s, r)) {
          h.set("Access-Control-Allow-Origin", origin);
          h.set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
          h.set("Access-Control-Allow-Headers",
                "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID");
          h.set("Access-Control-Expose-Headers", "Mcp-Session-Id, MCP-Protocol-Version");
          h.set("Access-Control-Max-Age", "600");
        } else if (r.method == "OPTIONS") {
          w.setStatus(403);
          co_return;
        }
      }
      if (r.method == "OPTIONS") {
        w.setStatus(204);
        co_return;
      }
      if (r.path == "/healthz") {
        co_await inner(r, w);
        co_return;
      }
      std::string_view authz = r.headers.get("Authorization");
      std::optional<std::string> identity = admit(s, auth::BearerFromAuthorization(authz));
      if (!identity) {
        http::textError(w, 401, R"({"error":"unauthorized"})");
        co_return;
      }
      RequestContext ctx;
      ctx.caller = callerFromRequest(r);
      WithAgent(ctx, *identity);
      if (needCert) {
        ctx.peer = peerFromRequest(r);
        if (!ctx.peer) {
          http::textError(w, 401, R"({"error":"client certificate required"})");
          co_return;
        }
      }
      ctx.cancel = r.done;
      r.markAdmitted();
      r.context = std::move(ctx);
      co_await inner(r, w);
    };
  };
}

}  // namespace zonewarden::mcp
