// TLS for the server: ALPN offering "h2" before "http/1.1", certificate
// chain and key from PEM files, TLS 1.2 at
// least, and optionally client certificates required and verified against
// a given set of authorities (and nothing else: not the system's roots).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;  // OpenSSL's SSL

namespace zonewarden::http {

struct TlsSettings {
  std::string certFile;  // PEM: the server's certificate, then intermediates
  std::string keyFile;   // PEM private key
  // DER certificates of the authorities a client certificate must chain
  // to. Not empty: every client must present a certificate that verifies
  // against exactly these, or the handshake fails.
  std::vector<std::string> clientCAs;
};

// The DER bytes of every PEM "CERTIFICATE" block of text that parses as an
// X.509 certificate, in order; other blocks are skipped.
std::vector<std::string> pemCertificates(std::string_view pemText);

// The DER certificates of a finished handshake's verified client chain,
// the client's own first; empty without a verified client certificate. A
// resumed session has no chain of its own: its certificate was verified by
// the handshake that made the session (the session keeps the certificate
// and that verification's result, and resumes only within this server's
// session context), so it is returned alone.
std::vector<std::string> verifiedPeerChain(ssl_st* ssl);

// A loaded server TLS context. Errors name the file and OpenSSL's reason.
core::Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTlsContext(const TlsSettings& settings);

}  // namespace zonewarden::http
