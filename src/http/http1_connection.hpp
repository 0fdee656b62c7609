// One HTTP/1.1 connection, plain or TLS: reads requests, runs the handler
// for each, writes the responses, and keeps a read pending while a handler
// runs so that a client that goes away is noticed at once. A TLS client that
// chose "h2" by ALPN is served by an Http2Session instead, which takes over
// the stream once the handshake is done; the connection then only forwards
// the server's calls to it. Internal to the HTTP layer; included by the
// files that implement its parts.
//
// Time limits cost no timer per operation: a step stores its deadline in
// one atomic word, and the server's periodic sweep ends the steps that ran
// past theirs (see Connection::overdue).
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/url_view.hpp>
#include <optional>

#include "http/connection.hpp"
#include "http/tls_socket.hpp"

namespace zonewarden::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using PlainStream = asio::ip::tcp::socket;
using TlsStream = TlsSocket;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
class Http1Writer;
class Http2Session;

template <class Stream>
class Http1Connection final : public Connection,
                              public RequestSource,
                              public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Http1Connection(Stream stream, std::shared_ptr<const ServerShared> shared, std::string remoteAddr);
  void shutdown() override;
  void expire() override;
  void evict() override;
  asio::awaitable<void> run();

  // For the writer and the body reader, on the connection's executor.
  // Writes all of `buffers` within `limit` (zero: no limit).
  template <class Buffers>
  asio::awaitable<beast::error_code> writeWithin(Duration limit, const Buffers& buffers) {
    setDeadline(limit);
    auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
    clearDeadline();
    co_return ec;
  }
  asio::awaitable<core::Result<std::string>> readBodyPart(std::size_t max);
  // The body of the request being handled, for the Request that borrows the
  // connection.
  asio::awaitable<core::Result<std::string>> read(std::size_t max) override { return readBodyPart(max); }
  void markAdmitted() noexcept override { noteAdmitted(); }
  // A read or write failed or ran out of time: the connection is not
  // reused, and the request being handled sees its cancellation.
  void markBroken();
  const ServerOptions& options() const noexcept { return shared_->options; }
  bool closing() const noexcept { return closing_; }

 private:
  enum class Phase { Handshake, Idle, ReadingHeader, Handling, Draining, Closing };
  // What the handler left of the request body: nothing, a rest small
  // enough to drain after the answer, or one that closes the connection.
  enum class Rest { None, Drain, Close };

  asio::awaitable<bool> handshake();
  asio::awaitable<bool> waitForNext();
  asio::awaitable<bool> readHeader();
  asio::awaitable<bool> serveOne();
  asio::awaitable<void> runHandler(Request& req, Http1Writer<Stream>& w);
  Rest bodyRest() const;
  asio::awaitable<bool> drainBody();
  asio::awaitable<core::Result<std::size_t>> readBodyInto(char* data, std::size_t size);
  asio::awaitable<void> writeRaw(std::string_view text);
  // A plain-text answer that closes the connection, for requests that
  // never reach a handler.
  asio::awaitable<void> refuse(std::string_view status, std::string_view body);
  asio::awaitable<void> closeConnection();
  void trimBuffer() noexcept;
  void startBackgroundRead();
  void onBackgroundRead(beast::error_code ec, std::size_t n);
  void onShutdown();
  void onExpired();
  void stopWaiting();
  asio::awaitable<void> serveHttp2();
  asio::ip::tcp::socket& socket() noexcept;
  Request makeRequest(const boost::urls::url_view& target);

  Stream stream_;
  std::shared_ptr<const ServerShared> shared_;
  std::string remoteAddr_;
  std::vector<std::string> peerChain_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::optional<core::CancelSource> current_;  // the request being handled
  asio::steady_timer wake_;                    // idle wait, woken by the background read
  // Set once the TLS client chose h2: it serves the connection from then on.
  std::shared_ptr<Http2Session> h2_;
  Phase phase_ = Phase::Handshake;
  bool closing_ = false;
  bool handshook_ = false;
  bool bgPending_ = false;  // background read in flight
  bool bgDone_ = false;     // it completed and its outcome is not consumed
  bool peerGone_ = false;   // the background read failed: the client left
  bool broken_ = false;     // a read or write failed or timed out: do not reuse
  bool expectContinue_ = false;
  bool unreadBody_ = false;  // closing with body bytes still in flight: linger
  Clock::rep bodyDeadline_ = 0;  // the current body's, once the handler reads it
};

extern template class Http1Connection<PlainStream>;
extern template class Http1Connection<TlsStream>;

}  // namespace zonewarden::http::detail
