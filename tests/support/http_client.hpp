// A small blocking HTTP/1.1 client for tests, over loopback only: plain or
// TLS, raw bytes or whole requests, whole responses or a chunked response
// read chunk by chunk. Every read waits at most a given time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zonewarden::test {

struct ClientTls {
  std::string caFile;      // verify the server against this authority
  std::string certFile;    // client certificate, optional
  std::string keyFile;
  int maxVersion = 0;      // e.g. TLS1_1_VERSION to offer only old versions
  void* resume = nullptr;  // an SSL_SESSION* (HttpClient::session) to resume
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;                                          // chunked bodies decoded
  bool chunked = false;

  // The first value of a header, matched without regard to case; "" when absent.
  std::string header(std::string_view name) const;
};

// What failed, with OpenSSL's first queued reason (the queue is cleared).
core::Error sslError(std::string_view what);

// A blocking TCP connection to "127.0.0.1:PORT" or "[::1]:PORT"; its descriptor.
core::Result<int> dialLoopback(const std::string& hostport);

class HttpClient {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kWait{10000};

  // Connects to "127.0.0.1:PORT" or "[::1]:PORT"; with tls, also completes
  // the handshake.
  static core::Result<std::unique_ptr<HttpClient>> connect(const std::string& hostport,
                                                           const ClientTls* tls = nullptr);
  ~HttpClient();

  core::Status sendRaw(std::string_view bytes);
  // Sends a request with Host and, when body is not empty, Content-Length.
  core::Status send(std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    std::string_view body = {});

  // A header that send() adds to every request that does not name it.
  void setDefaultHeader(std::string name, std::string value) {
    defaults_.emplace_back(std::move(name), std::move(value));
  }

  // A whole response (to a request that was not HEAD).
  core::Result<HttpResponse> readResponse(Duration wait = kWait);
  // Status and header only; the body is then read with readChunk.
  core::Result<HttpResponse> readHead(Duration wait = kWait);
  // The next chunk of a chunked body; "" after the last chunk.
  core::Result<std::string> readChunk(Duration wait = kWait);
  // Whether the server closes the connection (EOF or reset) within wait.
  bool closedByPeer(Duration wait = kWait);
  // Ends the TCP connection at once.
  void close();

  // The verified TLS peer's subject common name ("" without TLS).
  std::string peerCommonName() const;
  // The TLS session to resume on a later connection (an SSL_SESSION*, to
  // be freed with SSL_SESSION_free; null without one), and whether this
  // connection resumed one.
  void* session() const;
  bool resumed() const;
  // Sends TLS close_notify (a session ended without it is not resumed).
  void shutdownTls();

 private:
  HttpClient() = default;
  core::Result<std::string> readLine(Duration wait);
  core::Result<std::string> readExact(std::size_t n, Duration wait);
  core::Status fill(Duration wait);  // reads more into buf_

  int fd_ = -1;
  void* ssl_ = nullptr;  // SSL*
  void* ctx_ = nullptr;  // SSL_CTX*
  std::string buf_;
  std::vector<std::pair<std::string, std::string>> defaults_;
};

}  // namespace zonewarden::test
