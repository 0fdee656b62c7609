// One HTTP/1.1 connection, plain or TLS: reads requests, runs the handler
// for each, writes the responses, and keeps a read pending while a handler
// runs so that a client that goes away is noticed at once. Internal to the
// HTTP layer; included by the files that implement its parts.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>

#include "http/connection.hpp"

namespace zonewarden::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Duration = std::chrono::steady_clock::duration;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
class Http1Writer;

template <class Stream>
class Http1Connection final : public Connection, public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Http1Connection(Stream stream, std::shared_ptr<const ServerShared> shared, std::string remoteAddr);
  void shutdown() override;
  asio::awaitable<void> run();

  // For the writer and the body reader, on the strand.
  template <class MakeOp>
  asio::awaitable<beast::error_code> timed(Duration limit, MakeOp make);
  asio::awaitable<core::Result<std::string>> readBodyPart(std::size_t max);
  void writeFailed();
  Stream& stream() noexcept { return stream_; }
  const ServerOptions& options() const noexcept { return shared_->options; }
  bool closing() const noexcept { return closing_; }

 private:
  enum class Phase { Handshake, Idle, ReadingHeader, Handling };

  asio::awaitable<bool> handshake();
  asio::awaitable<bool> waitForNext();
  asio::awaitable<bool> readHeader();
  asio::awaitable<bool> serveOne();
  asio::awaitable<void> runHandler(Request& req, Http1Writer<Stream>& w);
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> writeRaw(std::string_view text);
  asio::awaitable<void> closeConnection();
  void startBackgroundRead();
  void onBackgroundRead(beast::error_code ec, std::size_t n);
  void onShutdown();
  Request makeRequest();

  Stream stream_;
  std::shared_ptr<const ServerShared> shared_;
  std::string remoteAddr_;
  std::vector<std::string> peerChain_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::optional<core::CancelSource> current_;  // the request being handled
  asio::steady_timer wake_;                    // idle wait, woken by the background read
  Phase phase_ = Phase::Handshake;
  bool closing_ = false;
  bool handshook_ = false;
  bool bgPending_ = false;  // background read in flight
  bool bgDone_ = false;     // it completed and its outcome is not consumed
  bool peerGone_ = false;   // the background read failed: the client left
  bool broken_ = false;     // a read or write failed: do not reuse
  bool expectContinue_ = false;
  bool unreadBody_ = false;  // closing with body bytes still in flight
};

extern template class Http1Connection<PlainStream>;
extern template class Http1Connection<TlsStream>;

}  // namespace zonewarden::http::detail
