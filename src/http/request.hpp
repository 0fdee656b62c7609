// One HTTP request as handlers see it, whatever protocol carried it. The
// connection that made it owns the socket; the request only borrows a body
// reader from it and must not outlive the handler call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "http/headers.hpp"

namespace zonewarden::http {

// Supplied by the protocol connection: reads the request body piecewise.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next at most `max` bytes of the body; "" once the body is finished.
  // Fails when the client goes away or sends a malformed body.
  virtual boost::asio::awaitable<core::Result<std::string>> read(std::size_t max) = 0;
};

struct Request {
  std::string method;    // "GET", as sent
  std::string target;    // the request target, as sent
  std::string path;      // percent-decoded path of the target
  std::string rawQuery;  // the query without "?", still encoded
  Headers headers;
  std::string remoteAddr;  // "ip:port" or "[v6]:port"
  bool tls = false;
  // The verified certificate chain the client presented, DER encoded, the
  // client's own certificate first; empty unless TLS verified one.
  std::vector<std::string> peerCertificates;
  // Fires when the client goes away, the server shuts down or the handler
  // returns. Callbacks registered on it run on the connection's strand.
  core::CancelToken done;
  // Set by the connection; null for a request without a body source.
  std::shared_ptr<BodyReader> body;

  // The first value of a query parameter, percent-decoded; "" when absent
  // or when the query does not parse.
  std::string queryValue(std::string_view name) const;

  // Reads the body up to `max` bytes. A body longer than that comes back cut
  // at `max` bytes, so a caller that wants to detect "too large" asks for one
  // byte more than it accepts. The rest of an over-long body is discarded
  // and the connection is not reused.
  boost::asio::awaitable<core::Result<std::string>> readBody(std::size_t max);

  // Completes when `done` fires. Meant to be raced against other waits with
  // awaitable operators; await it on the strand of the connection (every
  // handler runs there).
  boost::asio::awaitable<void> waitDone() const;
};

}  // namespace zonewarden::http
