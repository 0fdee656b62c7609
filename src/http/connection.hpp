// What the server shares with its connections, and the one operation a
// connection offers the server. Internal to the HTTP layer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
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
};

// Serves HTTP/1.1 (over TLS when shared->tls is set) on an accepted socket
// whose executor is a strand. `onEnd` runs once, when the connection has
// closed.
std::shared_ptr<Connection> startHttp1(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                                       std::string remoteAddr, std::function<void()> onEnd);

}  // namespace zonewarden::http::detail
