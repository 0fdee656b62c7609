#include "http/http1_connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "http/http1_writer.hpp"
#include "http/http2_session.hpp"
#include "http/tls.hpp"

namespace zonewarden::http::detail {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kBackgroundRead = 1024;
// A read buffer grown past this by a large header is given back once the
// header is parsed, so that idle and streaming connections stay small.
constexpr std::size_t kKeptBuffer = 8 * 1024;
// Unread body a finished request may leave and still keep its connection.
constexpr std::size_t kMaxDrain = 256 * 1024;
constexpr auto kCloseGrace = std::chrono::seconds(1);
// Closing on a body still arriving: what is read and discarded, at most,
// after the answer so that the close does not become a reset.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

bool alpnChoseHttp2(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return std::string_view(reinterpret_cast<const char*>(proto), proto != nullptr ? len : 0) == "h2";
}

}  // namespace

template <class Stream>
Http1Connection<Stream>::Http1Connection(Stream stream, std::shared_ptr<const ServerShared> shared,
                                         std::string remoteAddr)
    : stream_(std::move(stream)),
      shared_(std::move(shared)),
      remoteAddr_(std::move(remoteAddr)),
      wake_(stream_.get_executor(), Clock::time_point::max()) {}

template <class Stream>
asio::ip::tcp::socket& Http1Connection<Stream>::socket() noexcept {
  if constexpr (kTls) {
    return stream_.next_layer();
  } else {
    return stream_;
  }
}

template <class Stream>
void Http1Connection<Stream>::expire() {
  asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->onExpired(); });
}

template <class Stream>
void Http1Connection<Stream>::onExpired() {
  if (!overdue(Clock::now())) return;  // that step has ended meanwhile
  if (h2_) {
    h2_->expire();
    return;
  }
  clearDeadline();
  if (phase_ == Phase::Idle) {
    wake_.cancel();  // an idle connection simply closes
    return;
  }
  // The operation in progress fails; so does a background read, which
  // cancels the request being handled.
  broken_ = true;
  beast::error_code ec;
  socket().cancel(ec);
}

template <class Stream>
void Http1Connection<Stream>::shutdown() {
  asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->onShutdown(); });
}

template <class Stream>
void Http1Connection<Stream>::evict() {
  if (evicted_.exchange(true, std::memory_order_relaxed)) return;
  asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->stopWaiting(); });
}

template <class Stream>
void Http1Connection<Stream>::onShutdown() {
  if (h2_) {
    h2_->shutdown();
    return;
  }
  stopWaiting();
  if (current_) current_->cancel();
}

// No request after the current one; a connection waiting for one closes now.
template <class Stream>
void Http1Connection<Stream>::stopWaiting() {
  closing_ = true;
  if (h2_) {
    h2_->stopWaiting();
    return;
  }
  switch (phase_) {
    case Phase::Idle:
      wake_.cancel();
      break;
    case Phase::Handshake:
    case Phase::ReadingHeader:
    case Phase::Draining: {
      beast::error_code ec;
      socket().cancel(ec);
      break;
    }
    case Phase::Handling:
    case Phase::Closing:
      break;  // the connection closes after its current response
  }
}

namespace {

// A connection in the count of open ones, under its protocol of the moment.
class Counted {
 public:
  using Protocol = metrics::HttpCounts::Protocol;
  explicit Counted(metrics::HttpCounts* m) : m_(m) {
    if (m_ != nullptr) m_->opened(p_);
  }
  ~Counted() {
    if (m_ != nullptr) m_->closed(p_);
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  void become(Protocol p) {
    if (m_ == nullptr) return;
    m_->closed(p_);
    p_ = p;
    m_->opened(p_);
  }

 private:
  metrics::HttpCounts* m_;
  Protocol p_ = Protocol::http1;
};

}  // namespace

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::run() {
  Counted counted(options().metrics);
  if (co_await handshake()) {
    if constexpr (kTls) {
      if (alpnChoseHttp2(stream_.native_handle())) {
        counted.become(Counted::Protocol::http2);
        co_await serveHttp2();
        co_return co_await closeConnection();
      }
    }
    for (bool first = true; !closing_; first = false) {
      if (!first && !co_await waitForNext()) break;
      if (!co_await readHeader()) break;
      if (!co_await serveOne()) break;
    }
  }
  co_await closeConnection();
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::serveHttp2() {
  if constexpr (kTls) {
    phase_ = Phase::Handling;
    TlsByteStream bytes(stream_);
    h2_ = std::make_shared<Http2Session>(bytes, shared_, remoteAddr_, peerChain_, *this);
    if (closing_) h2_->stopWaiting();  // shut down during the handshake
    co_await h2_->run();
    // A connection that failed or whose client left closes at once.
    if (!h2_->cleanEnd()) broken_ = true;
    // Closing is the connection's own again, with its own time limit.
    h2_.reset();
  }
  co_return;
}

template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::handshake() {
  if constexpr (kTls) {
    setDeadline(options().tlsHandshakeTimeout);
    auto [ec] = co_await stream_.async_handshake(kTuple);
    clearDeadline();
    if (ec || closing_) co_return false;
    handshook_ = true;
    peerChain_ = verifiedPeerChain(stream_.native_handle());
  }
  co_return true;
}

// Waits for the first byte of the next request, for at most the idle time.
template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::waitForNext() {
  waitingSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (buf_.size() > 0) {
    bgDone_ = false;
    co_return true;
  }
  if (!bgPending_ && !bgDone_) {
    parser_.reset();
    trimBuffer();
    startBackgroundRead();
  }
  if (!bgDone_ && !closing_) {
    phase_ = Phase::Idle;
    setDeadline(idleLimit(options(), admitted()));
    co_await wake_.async_wait(kTuple);
    clearDeadline();
  }
  bool ready = bgDone_ && !peerGone_ && buf_.size() > 0;
  bgDone_ = false;
  co_return ready && !closing_;
}

template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::readHeader() {
  phase_ = Phase::ReadingHeader;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(options().maxHeaderBytes));
  parser_->body_limit(boost::none);  // handlers choose their own limits
  setDeadline(options().readHeaderTimeout);
  auto [ec, n] = co_await bhttp::async_read_header(stream_, buf_, *parser_, kTuple);
  clearDeadline();
  if (!ec) co_return true;
  broken_ = true;
  if (ec == bhttp::error::header_limit) {
    co_await refuse("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
             ec != bhttp::error::partial_message) {
    co_await refuse("400 Bad Request", "400 Bad Request");
  }
  co_return false;
}

template <class Stream>
Request Http1Connection<Stream>::makeRequest(const boost::urls::url_view& target) {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
  req.remoteAddr = remoteAddr_;
  req.tls = kTls;
  req.peerCertificates = peerChain_;
  req.path = target.path();
  req.rawQuery = std::string(target.encoded_query());
  return req;
}

template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::serveOne() {
  phase_ = Phase::Handling;
  waitingSince_.store(0, std::memory_order_relaxed);
  auto& msg = parser_->get();
  if (!parser_->chunked() && msg.find(bhttp::field::transfer_encoding) != msg.end()) {
    // A transfer coding without chunked last leaves the body's length to
    // guesswork, and a guess that differs from a proxy's is how a second
    // request is smuggled inside the first.
    unreadBody_ = true;
    co_await refuse("400 Bad Request", "400 Bad Request: unsupported transfer coding");
    co_return false;
  }
  auto target = boost::urls::parse_uri_reference(msg.target());
  if (!target) {
    co_await refuse("400 Bad Request", "400 Bad Request: malformed request target");
    co_return false;
  }
  Request req = makeRequest(*target);
  const unsigned version = msg.version();
  const bool wantsKeepAlive = msg.keep_alive();
  expectContinue_ = version >= 11 && core::equalFold(req.headers.get("Expect"), "100-continue");
  current_.emplace();
  bodyDeadline_ = 0;
  req.done = current_->token();
  req.source = this->shared_from_this();
  if (parser_->is_done()) {
    // Nothing more to parse: the request holds its own copy of the header,
    // so a long stream does not keep a second one.
    parser_.reset();
    trimBuffer();
    startBackgroundRead();
  }

  Http1Writer<Stream> w(*this, version, req.method == "HEAD");
  co_await runHandler(req, w);
  current_->cancel();
  current_.reset();
  req.source.reset();

  // The answer goes out first, whatever the handler left of the body: a
  // client may wait for it before it sends the rest, or never send it.
  const Rest rest = bodyRest();
  bool keep = wantsKeepAlive && rest != Rest::Close && !closing_ && !broken_ && !peerGone_;
  co_await w.finish(keep);
  keep = keep && !w.failed();
  if (keep && rest == Rest::Drain) keep = co_await drainBody();
  if (!keep && rest != Rest::None) unreadBody_ = true;
  co_return keep;
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::runHandler(Request& req, Http1Writer<Stream>& w) {
  // Awaited as a statement of its own: inside the if condition, GCC 12 gave
  // back this frame's `w` corrupted after the await (ASan: a misaligned
  // Http1Writer).
  const bool failed = co_await handlerFailed(shared_->handler, req, w);
  if (!failed) co_return;
  if (w.headerSent()) {
    w.fail();  // a half-sent stream cannot be ended cleanly
  } else {
    w.resetToError();
  }
}

// A large announced rest, or a client still waiting for "100 Continue"
// (which may never send the body), closes the connection.
template <class Stream>
auto Http1Connection<Stream>::bodyRest() const -> Rest {
  if (broken_ || !parser_ || parser_->is_done()) return Rest::None;
  if (expectContinue_) return Rest::Close;
  auto len = parser_->content_length_remaining();
  return len && *len > kMaxDrain ? Rest::Close : Rest::Drain;
}

// After the answer: discards what the handler left of the body so the
// connection can carry the next request. Past kMaxDrain bytes, or past the
// idle limit, the connection closes instead. Meanwhile the connection
// counts as waiting for its next request: a client that announced a body
// and sends none holds it no longer than an idle one, and a flood of such
// clients can be evicted like idle ones.
template <class Stream>
asio::awaitable<bool> Http1Connection<Stream>::drainBody() {
  phase_ = Phase::Draining;
  waitingSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (closing_) co_return false;
  std::size_t size = kReadChunk;
  if (auto len = parser_->content_length_remaining(); len && *len < size) size = static_cast<std::size_t>(*len);
  std::string scratch;
  scratch.resize_and_overwrite(std::max<std::size_t>(size, 1), [](char*, std::size_t n) { return n; });
  setDeadline(idleLimit(options(), admitted()));
  for (std::size_t drained = 0; drained <= kMaxDrain && !parser_->is_done();) {
    auto n = co_await readBodyInto(scratch.data(), scratch.size());
    if (!n) break;
    drained += *n;
  }
  clearDeadline();
  co_return parser_->is_done() && !broken_;
}

template <class Stream>
asio::awaitable<core::Result<std::string>> Http1Connection<Stream>::readBodyPart(std::size_t max) {
  if (!parser_ || parser_->is_done() || max == 0) co_return std::string();
  if (broken_) co_return core::fail("http: connection broken");
  if (expectContinue_) {
    expectContinue_ = false;
    co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
    if (broken_) co_return core::fail("http: write: connection closed");
  }
  // Sized to what the header announced when it is smaller: a short body
  // costs a short buffer, and nothing is zero-filled before the read.
  std::size_t want = std::min(max, kReadChunk);
  if (auto len = parser_->content_length_remaining(); len && *len < want) want = static_cast<std::size_t>(*len);
  if (want == 0) want = 1;
  std::string out;
  out.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
  // One limit for the whole body, from the handler's first read of it.
  if (bodyDeadline_ == 0) {
    setDeadline(options().bodyReadTimeout);
    bodyDeadline_ = deadline_.load(std::memory_order_relaxed);
  } else {
    setDeadlineAt(bodyDeadline_);
  }
  auto n = co_await readBodyInto(out.data(), out.size());
  clearDeadline();
  if (!n) co_return std::unexpected(n.error());
  out.resize(*n);
  co_return out;
}

// Reads body bytes into [data, data + size) under the deadline the caller
// set. A failure breaks the connection.
template <class Stream>
asio::awaitable<core::Result<std::size_t>> Http1Connection<Stream>::readBodyInto(char* data, std::size_t size) {
  auto& body = parser_->get().body();
  body.data = data;
  body.size = size;
  auto [ec, n] = co_await bhttp::async_read(stream_, buf_, *parser_, kTuple);
  if (ec == bhttp::error::need_buffer) ec = {};
  std::size_t got = size - body.size;
  body.data = nullptr;
  body.size = 0;
  if (ec) {
    markBroken();
    co_return core::fail(core::errorf("http: read body: %s", ec.message()));
  }
  if (parser_->is_done()) startBackgroundRead();
  co_return got;
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::writeRaw(std::string_view text) {
  auto ec = co_await writeWithin(options().writeTimeout, asio::buffer(text.data(), text.size()));
  if (ec) markBroken();
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::refuse(std::string_view status, std::string_view body) {
  if (auto* m = options().metrics) m->answered((status[0] - '0') * 100);
  std::string text = core::format(
      "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
      status, body.size(), body);
  co_await writeRaw(text);
}

template <class Stream>
void Http1Connection<Stream>::markBroken() {
  broken_ = true;
  if (current_) current_->cancel();
}

template <class Stream>
void Http1Connection<Stream>::trimBuffer() noexcept {
  if (buf_.size() == 0 && buf_.capacity() > kKeptBuffer && !bgPending_) buf_.shrink_to_fit();
}

// Keeps one read pending while a handler runs (and while the connection
// idles): its failure means the client left; its data is the next request.
template <class Stream>
void Http1Connection<Stream>::startBackgroundRead() {
  if (bgPending_ || buf_.size() > 0 || broken_) return;
  bgPending_ = true;
  bgDone_ = false;
  // Small: during a long stream it is the connection's only buffer, and the
  // header read that follows grows it as needed.
  stream_.async_read_some(buf_.prepare(kBackgroundRead),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->onBackgroundRead(ec, n);
                          });
}

template <class Stream>
void Http1Connection<Stream>::onBackgroundRead(beast::error_code ec, std::size_t n) {
  bgPending_ = false;
  bgDone_ = true;
  buf_.commit(n);
  if (ec) {
    peerGone_ = true;
    if (current_) current_->cancel();
  }
  wake_.cancel();
}

template <class Stream>
asio::awaitable<void> Http1Connection<Stream>::closeConnection() {
  phase_ = Phase::Closing;
  auto& low = socket();
  if constexpr (kTls) {
    if (handshook_ && !bgPending_ && !peerGone_ && !broken_) {
      setDeadline(kCloseGrace);
      co_await stream_.async_shutdown(kTuple);
      clearDeadline();
    }
  }
  beast::error_code ec;
  low.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (unreadBody_ && !bgPending_ && !broken_ && !ec) {
    // The answer is out and the client may still be sending the body:
    // closing on unread bytes would reset the connection, and a reset can
    // destroy the answer before the client reads it. Read and discard
    // until the client closes too, within a bound.
    buf_.clear();
    setDeadline(kLingerTime);
    for (std::size_t total = 0; total < kLingerBytes;) {
      auto [rec, n] = co_await low.async_read_some(buf_.prepare(kReadChunk), kTuple);
      if (rec) break;
      total += n;
    }
    clearDeadline();
  }
  low.close(ec);
}

template class Http1Connection<PlainStream>;
template class Http1Connection<TlsStream>;

std::shared_ptr<Connection> startHttp1(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                                       std::string remoteAddr, std::function<void(Connection*)> onEnd) {
  auto ex = socket.get_executor();
  auto launch = [&](auto conn) -> std::shared_ptr<Connection> {
    asio::co_spawn(ex, conn->run(), [conn, onEnd = std::move(onEnd)](std::exception_ptr e) {
      if (e) core::logLine("http: connection ended by an unexpected exception");
      onEnd(conn.get());
    });
    return conn;
  };
  if (shared->tls) {
    auto& ctx = *shared->tls;
    return launch(std::make_shared<Http1Connection<TlsStream>>(TlsStream(std::move(socket), ctx.native_handle()), std::move(shared),
                                                               std::move(remoteAddr)));
  }
  return launch(
      std::make_shared<Http1Connection<PlainStream>>(std::move(socket), std::move(shared), std::move(remoteAddr)));
}

}  // namespace zonewarden::http::detail
