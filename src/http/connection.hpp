// What the server shares with its connections, and the one operation a
// connection offers the server. Internal to the HTTP layer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "http/server.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zonewarden::http::detail {

// Fixed once serving starts; read by every connection.
struct ServerShared {
  Handler handler;
  ServerOptions options;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection after its current response; fires the current
  // request's cancellation. Any thread.
  virtual void shutdown() = 0;
  // Whether the step in progress (header read, body read, write, idle wait,
  // handshake) has run past its time limit at `now`. Any thread.
  virtual bool overdue(std::chrono::steady_clock::time_point now) const = 0;
  // Ends the overdue step: its operation fails and the connection closes.
  // Checks again on the connection's executor, so a step that has moved on
  // since is left alone. Any thread.
  virtual void expire() = 0;
};

// Serves HTTP/1.1 (over TLS when shared->tls is set) on an accepted socket
// whose executor is the connection's own (a strand when several threads run
// the io_context). `onEnd` runs once, with the connection, when it has
// closed. Time
// limits are enforced by the server's sweep through overdue()/expire().
std::shared_ptr<Connection> startHttp1(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                                       std::string remoteAddr, std::function<void(Connection*)> onEnd);

}  // namespace zonewarden::http::detail
