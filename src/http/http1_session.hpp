// HTTP/1.1 on a connection whose stream is ready (plain, or TLS once the
// handshake chose no other protocol): one coroutine reads a request's
// header, runs the handler, answers, and repeats until the connection is
// to close. The handler reads the body on demand (Request::readBody), and
// while it runs one small read stays pending, so that a client that goes
// away is noticed at once and the handler's request cancelled; the same
// read is the wait for the next request. Closing the stream is the
// connection's (served_connection.cpp), with what ending() reports.
// Internal to the HTTP layer; included by the files that implement its
// parts.
//
// Time limits cost no timer per operation: a step stores its deadline in
// the connection's atomic word, and the server's periodic sweep ends the
// steps that ran past theirs (see Connection::overdue).
#pragma once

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

// How an HTTP/1.1 session left its connection, for the close.
struct Http1Ending {
  bool broken = false;       // a read or write failed or ran out of time
  bool peerGone = false;     // the client closed its side
  bool readPending = false;  // the background read is still in flight
  bool unreadBody = false;   // closing with body bytes still in flight
};

template <class Stream>
class Http1Session final : public RequestSource, public ProtocolSession {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // `stream`, `owner` and the strings outlive the session; `keep` is the
  // owner itself, held by the reads and requests that may outlive run().
  Http1Session(Stream& stream, Connection& owner, std::weak_ptr<Connection> keep,
               const ServerShared& shared, const std::string& remoteAddr, const std::vector<std::string>& peerChain);
  // Serves requests until the connection is to close.
  asio::awaitable<void> run();
  Http1Ending ending() const noexcept { return {broken_, peerGone_, watch_ == Watch::Pending, unreadBody_}; }

  void shutdown() override;
  void drain() override;
  void expire() override;

  // For the writer and the body reader, on the connection's executor.
  // Writes all of `buffers` within `limit` (zero: no limit).
  template <class Buffers>
  asio::awaitable<beast::error_code> writeWithin(Duration limit, const Buffers& buffers) {
    owner_.setDeadline(limit);
    auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
    owner_.clearDeadline();
    co_return ec;
  }
  asio::awaitable<core::Result<std::string>> readBodyPart(std::size_t max);
  // The body of the request being handled, for the Request that borrows the
  // session.
  asio::awaitable<core::Result<std::string>> read(std::size_t max) override { return readBodyPart(max); }
  void markAdmitted() noexcept override { owner_.noteAdmitted(); }
  // A read or write failed or ran out of time: the connection is not
  // reused, and the request being handled sees its cancellation.
  void markBroken();
  const ServerOptions& options() const noexcept { return shared_.options; }
  bool closing() const noexcept { return closing_; }

 private:
  // What the session's one coroutine is doing, for the server's calls.
  enum class Phase { Idle, ReadingHeader, Handling, Draining, Done };
  // The background read: none, in flight, or completed with an outcome
  // the session has not looked at yet.
  enum class Watch { Off, Pending, Arrived };
  // What the handler left of the request body: nothing, a rest small
  // enough to drain after the answer, or one that closes the connection.
  enum class Rest { None, Drain, Close };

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
  void trimBuffer() noexcept;
  void startBackgroundRead();
  void onBackgroundRead(beast::error_code ec, std::size_t n);
  asio::ip::tcp::socket& socket() noexcept;
  Request makeRequest(const boost::urls::url_view& target);
  // This session, kept alive with its connection.
  std::shared_ptr<Http1Session> self() { return std::shared_ptr<Http1Session>(keep_.lock(), this); }

  Stream& stream_;
  Connection& owner_;
  std::weak_ptr<Connection> keep_;
  const ServerShared& shared_;
  const std::string& remoteAddr_;
  const std::vector<std::string>& peerChain_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::optional<core::CancelSource> current_;  // the request being handled
  asio::steady_timer wake_;                    // idle wait, woken by the background read
  Phase phase_ = Phase::ReadingHeader;
  Watch watch_ = Watch::Off;
  bool closing_ = false;
  bool peerGone_ = false;  // the background read failed: the client left
  bool broken_ = false;    // a read or write failed or timed out: do not reuse
  bool expectContinue_ = false;
  bool unreadBody_ = false;      // closing with body bytes still in flight: linger
  Clock::rep bodyDeadline_ = 0;  // the current body's, once the handler reads it
};

extern template class Http1Session<PlainStream>;
extern template class Http1Session<TlsStream>;

}  // namespace zonewarden::http::detail
