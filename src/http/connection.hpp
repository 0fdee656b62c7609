// What the server shares with its connections, and what a connection
// offers the server. Internal to the HTTP layer.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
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
  using Clock = std::chrono::steady_clock;

  virtual ~Connection() = default;
  // Ends the connection after its current response; fires the current
  // request's cancellation. Any thread.
  virtual void shutdown() = 0;
  // Whether the step in progress (header read, body read, write, idle wait,
  // handshake) has run past its time limit at `now`. Any thread.
  bool overdue(Clock::time_point now) const noexcept {
    auto d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && d <= now.time_since_epoch().count();
  }
  // Ends the overdue step: its operation fails and the connection closes.
  // Checks again on the connection's executor, so a step that has moved on
  // since is left alone. Any thread.
  virtual void expire() = 0;
  // Closes the connection to make room for others: at once while it waits
  // for a request, else after its current response. Any thread; only the
  // first call acts.
  virtual void evict() = 0;

  // Steady-clock ticks since which the connection has waited for its next
  // request (its first: since the accept); 0 while one is being served.
  Clock::rep waitingSince() const noexcept { return waitingSince_.load(std::memory_order_relaxed); }
  // Whether a request on it was admitted (Request::markAdmitted).
  bool admitted() const noexcept { return admitted_.load(std::memory_order_relaxed); }
  bool evicted() const noexcept { return evicted_.load(std::memory_order_relaxed); }

  // For the protocol that serves the connection, on its executor. The step
  // in progress runs out `limit` from now (zero: never), or at `at` ticks.
  void setDeadline(Clock::duration limit) noexcept {
    setDeadlineAt(limit > Clock::duration::zero() ? (Clock::now() + limit).time_since_epoch().count() : 0);
  }
  void setDeadlineAt(Clock::rep at) noexcept { deadline_.store(at, std::memory_order_relaxed); }
  Clock::rep deadlineAt() const noexcept { return deadline_.load(std::memory_order_relaxed); }
  void clearDeadline() noexcept { setDeadlineAt(0); }
  // Ticks since which the connection waits for a request; 0: it serves one.
  void setWaitingSince(Clock::rep since) noexcept { waitingSince_.store(since, std::memory_order_relaxed); }
  void noteAdmitted() noexcept { admitted_.store(true, std::memory_order_relaxed); }

 protected:
  // Written on the connection's executor, read by the server on any thread.
  // Steady-clock ticks at which the step in progress runs out; 0: none.
  std::atomic<Clock::rep> deadline_{0};
  std::atomic<Clock::rep> waitingSince_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> admitted_{false};
  std::atomic<bool> evicted_{false};
};

// What serves a connection once its protocol is known: the connection
// hands it the server's calls, on the connection's executor.
class ProtocolSession {
 public:
  // Ends the connection after the answers in progress, whose requests see
  // their cancellation.
  virtual void shutdown() = 0;
  // No request after the ones in progress; waiting for one ends now.
  virtual void drain() = 0;
  // Ends whatever ran past its time limit.
  virtual void expire() = 0;

 protected:
  ~ProtocolSession() = default;
};

// How long a connection may wait for its client between requests: the idle
// limit, or the shorter one while none of its requests was admitted.
inline Connection::Clock::duration idleLimit(const ServerOptions& options, bool admitted) noexcept {
  auto limit = options.idleTimeout;
  auto brief = options.unadmittedIdleTimeout;
  using Duration = Connection::Clock::duration;
  if (!admitted && brief > Duration::zero() && (limit <= Duration::zero() || brief < limit)) limit = brief;
  return limit;
}

// Runs one of the server's own loops (accepting, the deadline sweep) on
// `ex`. An exception that escapes it is logged, with `name`, and handed to
// onFailure as an error.
void spawnLoop(boost::asio::any_io_executor ex, boost::asio::awaitable<void> loop, std::string name,
               std::function<void(core::Error)> onFailure);

// Runs the server's handler for one request. An exception that escapes it
// is logged with the request and reported as true: the protocol then ends
// the response as it can (a 500 when nothing was sent yet).
boost::asio::awaitable<bool> handlerFailed(const Handler& handler, Request& req, ResponseWriter& w);

// Serves an accepted socket, on the socket's executor: over TLS when
// shared->tls is set, then HTTP/2 when the TLS client chose "h2" by ALPN,
// else HTTP/1.1. `onEnd` runs once, with the connection, when it has
// closed. Time limits are enforced by the server's sweep through
// overdue()/expire().
std::shared_ptr<Connection> startConnection(boost::asio::ip::tcp::socket socket,
                                            std::shared_ptr<const ServerShared> shared, std::string remoteAddr,
                                            std::function<void(Connection*)> onEnd);
// The name the HTTP/1.1 fuzz target knows it by.
inline std::shared_ptr<Connection> startHttp1(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const ServerShared> shared, std::string remoteAddr,
                                              std::function<void(Connection*)> onEnd) {
  return startConnection(std::move(socket), std::move(shared), std::move(remoteAddr), std::move(onEnd));
}

}  // namespace zonewarden::http::detail
