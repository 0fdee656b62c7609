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

// Supplied by the protocol connection that carried the request: reads its
// body piecewise, and hears what the handlers learned of the caller.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // The next at most `max` bytes of the body; "" once the body is finished.
  // Fails when the client goes away or sends a malformed body.
  virtual boost::asio::awaitable<core::Result<std::string>> read(std::size_t max) = 0;
  // See Request::markAdmitted.
  virtual void markAdmitted() noexcept = 0;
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
  // returns. Callbacks registered on it run on the I/O thread.
  core::CancelToken done;
  // Set by the connection; null for a request made without one.
  std::shared_ptr<RequestSource> source;

  // The first value of a query parameter, percent-decoded; "" when absent
  // or when the query does not parse.
  std::string queryValue(std::string_view name) const;

  // Reads the body up to `max` bytes. A body longer than that comes back cut
  // at `max` bytes, so a caller that wants to detect "too large" asks for one
  // byte more than it accepts. What the handler leaves of a body is
  // discarded after its answer has gone out: a small rest keeps the
  // connection, a large one closes it.
  boost::asio::awaitable<core::Result<std::string>> readBody(std::size_t max);

  // Tells the connection that carried the request that its caller proved
  // who it is (a valid token). From then on the connection may idle as
  // long as ServerOptions::idleTimeout allows; until then it gets the much
  // shorter ServerOptions::unadmittedIdleTimeout, and under a flood it is
  // among the first idle connections closed. Call on the I/O thread
  // (every handler runs there).
  void markAdmitted() const noexcept {
    if (source) source->markAdmitted();
  }

  // Completes when `done` fires. Meant to be raced against other waits with
  // awaitable operators; await it on the I/O thread (every handler runs
  // there).
  boost::asio::awaitable<void> waitDone() const;
};

}  // namespace zonewarden::http
