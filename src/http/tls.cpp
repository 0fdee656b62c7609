/*
 * Builds the server's OpenSSL context and turns certificates into DER strings.
 * makeServerTlsContext creates the context, sets the protocol floor and options, loads the PEM
 * chain and key, installs ALPN selection, and, when client authorities are given, replaces the
 * trust store and requires client certificates. verifiedPeerChain reads a finished handshake, and
 * pemCertificates reads PEM text.
 */
#include "http/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "core/format.hpp"

namespace zonewarden::http {

namespace ssl = boost::asio::ssl;

namespace {

// The oldest queued OpenSSL reason, and the queue emptied.
core::Error opensslError(std::string_view fallback) {
  // ERR_get_error pops the oldest code, and clearing the rest keeps a later failure on this thread
  // from reporting these leftovers. With an empty queue, the caller's fallback text becomes the
  // reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(code);
  return core::Error(reason != nullptr ? reason : buf);
}

// The certificate chain is loaded before the key because the final check compares the key with
// that already loaded leaf. Each failure names the file.
core::Status loadChain(SSL_CTX* ctx, const TlsSettings& s) {
  if (SSL_CTX_use_certificate_chain_file(ctx, s.certFile.c_str()) != 1) {
    return core::fail(core::errorf("tls: certificate {}: {}", s.certFile, opensslError("cannot load")));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return core::fail(core::errorf("tls: key {}: {}", s.keyFile, opensslError("cannot load")));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return core::fail(
        core::errorf("tls: key {} does not match certificate {}: {}", s.keyFile, s.certFile, opensslError("mismatch")));
  }
  return {};
}

core::Status requireClientCerts(SSL_CTX* ctx, const std::vector<std::string>& cas) {
  // A DER string that does not parse is skipped without error. Each one that parses is added to a
  // fresh store, and its subject joins the list of acceptable authorities sent to clients.
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const auto& der : cas) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);
    if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(cert))) sk_X509_NAME_push(names, n);
    X509_free(cert);
  }
  ERR_clear_error();  // duplicates in the store are not a failure
  // The new store replaces the context's default one, so client chains verify against these
  // authorities only. The context takes ownership of both the store and the name list.
  SSL_CTX_set_cert_store(ctx, store);
  SSL_CTX_set_client_CA_list(ctx, names);
  // FAIL_IF_NO_PEER_CERT makes a client that sends no certificate fail the handshake, rather than
  // go on anonymously.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Resumed sessions keep the verified peer (verifiedPeerChain); OpenSSL
  // refuses to resume without an id context when verification is on.
  static constexpr unsigned char kSessionContext[] = "zonewarden";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  return {};
}

// ALPN: "h2" when the client offers it, else "http/1.1"; a client that
// offers neither goes on without ALPN and is spoken HTTP/1.1 to.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                   void*) {
  // SSL_select_next_proto walks this list in order and takes the first entry the client also
  // offers, so h2 wins whenever it is offered. sizeof minus one drops the terminating NUL.
  static constexpr unsigned char kPreferred[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kPreferred, sizeof kPreferred - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::vector<std::string> verifiedPeerChain(SSL* ssl) {
  std::vector<std::string> out;
  X509* peer = SSL_get0_peer_certificate(ssl);
  // A certificate whose verification did not end in X509_V_OK gives an empty result, the same as
  // no certificate at all.
  if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return out;
  auto add = [&out](X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return;
    out.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  };
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
  // A resumed session has no verified chain of its own, so its stored peer certificate is returned
  // alone.
  if (out.empty() && SSL_session_reused(ssl) == 1) add(peer);
  return out;
}

std::vector<std::string> pemCertificates(std::string_view pemText) {
  std::vector<std::string> out;
  // The memory BIO reads pemText in place, so the text must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size()));
  if (bio == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The read fails at the end of the text or at an unreadable block, which ends the loop. name,
    // header and data are fresh allocations on each pass and are freed below.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        out.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as "no start line"
  return out;
}

core::Result<std::shared_ptr<ssl::context>> makeServerTlsContext(const TlsSettings& settings) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return core::fail(core::errorf("tls: {}", e.what()));
  }
  SSL_CTX* native = ctx->native_handle();
  // TLS 1.2 is the lowest version accepted. Compression and renegotiation are off, and the
  // server's cipher order wins over the client's.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (auto st = loadChain(native, settings); !st) return std::unexpected(st.error());
  SSL_CTX_set_alpn_select_cb(native, selectProtocol, nullptr);
  if (!settings.clientCAs.empty()) {
    if (auto st = requireClientCerts(native, settings.clientCAs); !st) return std::unexpected(st.error());
  }
  return ctx;
}

}  // namespace zonewarden::http
