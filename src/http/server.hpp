// The HTTP server: listening sockets, connections and their lifetimes. The
// caller owns the io_context; every connection is a coroutine on it, and
// handlers run there, on the one thread that runs it. Work that may block
// belongs on a worker pool (worker_pool.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/descriptor_quota.hpp"
#include "core/error.hpp"
#include "core/limits.hpp"
#include "http/handler.hpp"
#include "http/tls.hpp"

namespace boost::asio {
class io_context;
}
namespace zonewarden::metrics {
class HttpCounts;
}

namespace zonewarden::http {

struct ServerOptions {
  // Time allowed to read a request's header, counted from the first byte
  // (from the accept for a connection's first request).
  std::chrono::steady_clock::duration readHeaderTimeout = std::chrono::seconds(10);
  // Time a keep-alive connection may wait for its next request. Open
  // responses (streams) are never cut by it.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::minutes(2);
  // The same wait for a connection none of whose requests was admitted
  // (Request::markAdmitted): a client without a valid token holds its
  // descriptor only briefly. Zero: idleTimeout applies to every connection.
  std::chrono::steady_clock::duration unadmittedIdleTimeout = std::chrono::seconds(5);
  // Time allowed for each write of a response, unless the handler sets its
  // own (ResponseWriter::setWriteTimeout); zero means no limit.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(30);
  // Time allowed to read a whole request body, counted from the handler's
  // first read of it: a client trickling a byte now and then cannot keep a
  // body open longer.
  std::chrono::steady_clock::duration bodyReadTimeout = std::chrono::minutes(2);
  std::chrono::steady_clock::duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // Request line plus header fields; past it the answer is 431.
  std::size_t maxHeaderBytes = 64 * 1024;
  // Connections open at once. A connection that arrives at the bound makes
  // room by closing the one that has waited longest for its next request
  // (connections with no admitted request first; never one whose request
  // is being answered or streamed); with none waiting, the newcomer is
  // closed at once. Zero derives the bound from the descriptor budget:
  // what its reserve for files and its floor for outbound connections
  // leave, at most 4096. Every connection also holds one unit of that
  // budget; a newcomer that finds none free is closed at once.
  std::size_t maxConnections = 0;
  // The descriptor budget connections take from; the process's when null.
  std::shared_ptr<core::DescriptorQuota> descriptors;
  // HTTP/2 (over TLS, when the client offers "h2" by ALPN): the streams a
  // connection may have open at once, advertised in its SETTINGS. A stream
  // past it is refused (RST_STREAM REFUSED_STREAM), and so is one opened
  // while as many handlers still run for streams the client has reset.
  std::uint32_t maxConcurrentStreams = 100;
  // HTTP/2: answer bytes a connection may hold unsent, across its streams.
  // A stream's answer that does not fit waits for the client to read what
  // is queued, under the write time-out, and is then reset; an answer
  // larger than the bound alone goes when nothing else is queued. Answers
  // waiting so are held to the same bound (or one larger answer alone); an
  // answer past it is reset at once (RST_STREAM CANCEL) and let go. (Over
  // HTTP/1.1 a connection has one answer at a time, written straight to
  // the socket.)
  std::size_t maxUnsentBytes = core::limits::kUnsentBytesPerConnection;
  // Where the answers sent (by status class) and the connections open (by
  // protocol) are counted; null: nowhere. Must outlive the server's
  // io_context.
  metrics::HttpCounts* metrics = nullptr;
  // Where newcomers closed at the connection bound and answers reset past
  // the unsent bound are counted and logged as runs (the sweep settles
  // them); null: the server's own log, counted nowhere. Must outlive the
  // server's io_context.
  core::Refusals* refusals = nullptr;
};

class Server {
 public:
  // `handler` answers every request (a Router's handler, usually wrapped in
  // middleware). The io_context must outlive the server.
  Server(boost::asio::io_context& ioc, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves HTTPS from now on. Call before serve(); fails when the
  // certificate or key cannot be loaded.
  core::Status enableTls(const TlsSettings& settings);

  // Binds and listens on "host:port" ("127.0.0.1:0", "[::1]:8080",
  // "localhost:0", ":8080" for every address) and returns the address
  // actually bound, with the real port: "127.0.0.1:40123", "[::1]:40123".
  // May be called more than once to listen on several addresses.
  core::Result<std::string> listen(std::string_view hostport);

  // Starts accepting on the io_context without running it, for callers that
  // run the io_context themselves (on one thread).
  void start();
  // start(), then runs the io_context on this thread until shutdown() has
  // ended every connection; it stops the io_context on the way out.
  // Returns at once after an earlier shutdown().
  core::Status serve();
  // Stops accepting, closes idle connections, fires the cancellation of
  // every open request (which ends streams) and lets each connection close
  // after its current response. Returns at once; serve() returns when the
  // last connection has ended. Thread-safe; later calls do nothing.
  void shutdown();
  // Closes the listening sockets and leaves every open connection alone: a
  // graceful stop's first step, before shutdown(). Thread-safe.
  void stopAccepting();
  // shutdown(), after which serve() returns `why`: for a fault that leaves
  // the server unable to go on. The first such error is the one returned.
  void fail(core::Error why);

  // Connections currently open.
  std::size_t connectionCount() const;
  // The bound on open connections in force (see maxConnections); known
  // once serving has started, 0 before.
  std::size_t connectionBound() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zonewarden::http
