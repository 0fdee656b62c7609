#include "http/http1_session.hpp"

#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "core/format.hpp"
#include "core/utf8.hpp"
#include "http/http1_writer.hpp"

namespace zonewarden::http::detail {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kBackgroundRead = 1024;
// A read buffer grown past this by a large header is given back once the
// header is parsed, so that idle and streaming connections stay small.
constexpr std::size_t kKeptBuffer = 8 * 1024;
// Unread body a finished request may leave and still keep its connection.
constexpr std::size_t kMaxDrain = 256 * 1024;

}  // namespace

template <class Stream>
Http1Session<Stream>::Http1Session(Stream& stream, Connection& owner, std::weak_ptr<Connection> keep,
                                   const ServerShared& shared, const std::string& remoteAddr,
                                   const std::vector<std::string>& peerChain)
    : stream_(stream),
      owner_(owner),
      keep_(std::move(keep)),
      shared_(shared),
      remoteAddr_(remoteAddr),
      peerChain_(peerChain),
      wake_(stream.get_executor(), Clock::time_point::max()) {}

template <class Stream>
asio::ip::tcp::socket& Http1Session<Stream>::socket() noexcept {
  if constexpr (kTls) {
    return stream_.next_layer();
  } else {
    return stream_;
  }
}

// The first request's header is read at once; the next ones are waited
// for, under the idle limit.
template <class Stream>
asio::awaitable<void> Http1Session<Stream>::run() {
  for (bool first = true; !closing_; first = false) {
    if (!first && !co_await waitForNext()) break;
    if (!co_await readHeader()) break;
    if (!co_await serveOne()) break;
  }
  phase_ = Phase::Done;
}

template <class Stream>
void Http1Session<Stream>::expire() {
  owner_.clearDeadline();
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
void Http1Session<Stream>::shutdown() {
  drain();
  if (current_) current_->cancel();
}

// No request after the current one; a session waiting for one ends now.
template <class Stream>
void Http1Session<Stream>::drain() {
  closing_ = true;
  switch (phase_) {
    case Phase::Idle:
      wake_.cancel();
      break;
    case Phase::ReadingHeader:
    case Phase::Draining: {
      beast::error_code ec;
      socket().cancel(ec);
      break;
    }
    case Phase::Handling:
    case Phase::Done:
      break;  // the connection closes after its current response
  }
}

// Waits for the first byte of the next request, for at most the idle time.
template <class Stream>
asio::awaitable<bool> Http1Session<Stream>::waitForNext() {
  owner_.setWaitingSince(Clock::now().time_since_epoch().count());
  if (buf_.size() > 0) {
    if (watch_ == Watch::Arrived) watch_ = Watch::Off;
    co_return true;
  }
  if (watch_ == Watch::Off) {
    parser_.reset();
    trimBuffer();
    startBackgroundRead();
  }
  if (watch_ != Watch::Arrived && !closing_) {
    phase_ = Phase::Idle;
    owner_.setDeadline(idleLimit(options(), owner_.admitted()));
    co_await wake_.async_wait(kTuple);
    owner_.clearDeadline();
  }
  bool ready = watch_ == Watch::Arrived && !peerGone_ && buf_.size() > 0;
  if (watch_ == Watch::Arrived) watch_ = Watch::Off;
  co_return ready && !closing_;
}

template <class Stream>
asio::awaitable<bool> Http1Session<Stream>::readHeader() {
  phase_ = Phase::ReadingHeader;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(options().maxHeaderBytes));
  parser_->body_limit(boost::none);  // handlers choose their own limits
  owner_.setDeadline(options().readHeaderTimeout);
  auto [ec, n] = co_await bhttp::async_read_header(stream_, buf_, *parser_, kTuple);
  owner_.clearDeadline();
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
Request Http1Session<Stream>::makeRequest(const boost::urls::url_view& target) {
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
asio::awaitable<bool> Http1Session<Stream>::serveOne() {
  phase_ = Phase::Handling;
  owner_.setWaitingSince(0);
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
  req.source = self();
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
asio::awaitable<void> Http1Session<Stream>::runHandler(Request& req, Http1Writer<Stream>& w) {
  // Awaited as a statement of its own: inside the if condition, GCC 12 gave
  // back this frame's `w` corrupted after the await (ASan: a misaligned
  // Http1Writer).
  const bool failed = co_await handlerFailed(shared_.handler, req, w);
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
auto Http1Session<Stream>::bodyRest() const -> Rest {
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
asio::awaitable<bool> Http1Session<Stream>::drainBody() {
  phase_ = Phase::Draining;
  owner_.setWaitingSince(Clock::now().time_since_epoch().count());
  if (closing_) co_return false;
  std::size_t size = kReadChunk;
  if (auto len = parser_->content_length_remaining(); len && *len < size) size = static_cast<std::size_t>(*len);
  std::string scratch;
  scratch.resize_and_overwrite(std::max<std::size_t>(size, 1), [](char*, std::size_t n) { return n; });
  owner_.setDeadline(idleLimit(options(), owner_.admitted()));
  for (std::size_t drained = 0; drained <= kMaxDrain && !parser_->is_done();) {
    auto n = co_await readBodyInto(scratch.data(), scratch.size());
    if (!n) break;
    drained += *n;
  }
  owner_.clearDeadline();
  co_return parser_->is_done() && !broken_;
}

template <class Stream>
asio::awaitable<core::Result<std::string>> Http1Session<Stream>::readBodyPart(std::size_t max) {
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
    owner_.setDeadline(options().bodyReadTimeout);
    bodyDeadline_ = owner_.deadlineAt();
  } else {
    owner_.setDeadlineAt(bodyDeadline_);
  }
  auto n = co_await readBodyInto(out.data(), out.size());
  owner_.clearDeadline();
  if (!n) co_return std::unexpected(n.error());
  out.resize(*n);
  co_return out;
}

// Reads body bytes into [data, data + size) under the deadline the caller
// set. A failure breaks the connection.
template <class Stream>
asio::awaitable<core::Result<std::size_t>> Http1Session<Stream>::readBodyInto(char* data, std::size_t size) {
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
    co_return core::fail(core::errorf("http: read body: {}", ec.message()));
  }
  if (parser_->is_done()) startBackgroundRead();
  co_return got;
}

template <class Stream>
asio::awaitable<void> Http1Session<Stream>::writeRaw(std::string_view text) {
  auto ec = co_await writeWithin(options().writeTimeout, asio::buffer(text.data(), text.size()));
  if (ec) markBroken();
}

template <class Stream>
asio::awaitable<void> Http1Session<Stream>::refuse(std::string_view status, std::string_view body) {
  if (auto* m = options().metrics) m->answered((status[0] - '0') * 100);
  std::string text = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
  co_await writeRaw(text);
}

template <class Stream>
void Http1Session<Stream>::markBroken() {
  broken_ = true;
  if (current_) current_->cancel();
}

template <class Stream>
void Http1Session<Stream>::trimBuffer() noexcept {
  if (buf_.size() == 0 && buf_.capacity() > kKeptBuffer && watch_ != Watch::Pending) buf_.shrink_to_fit();
}

// Keeps one read pending while a handler runs (and while the connection
// idles): its failure means the client left; its data is the next request.
template <class Stream>
void Http1Session<Stream>::startBackgroundRead() {
  if (watch_ == Watch::Pending || buf_.size() > 0 || broken_) return;
  watch_ = Watch::Pending;
  // Small: during a long stream it is the connection's only buffer, and the
  // header read that follows grows it as needed.
  stream_.async_read_some(buf_.prepare(kBackgroundRead),
                          [keep = self()](beast::error_code ec, std::size_t n) {
                            keep->onBackgroundRead(ec, n);
                          });
}

template <class Stream>
void Http1Session<Stream>::onBackgroundRead(beast::error_code ec, std::size_t n) {
  watch_ = Watch::Arrived;
  buf_.commit(n);
  if (ec) {
    peerGone_ = true;
    if (current_) current_->cancel();
  }
  wake_.cancel();
}

template class Http1Session<PlainStream>;
template class Http1Session<TlsStream>;

}  // namespace zonewarden::http::detail
