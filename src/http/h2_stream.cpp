#include "http/h2_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/format.hpp"
#include "core/limits.hpp"
#include "core/utf8.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::http::detail {

namespace asio = boost::asio;
using h2time::Rep;
using h2time::ticksFromNow;

namespace {

// Fields that frame an HTTP/1.1 message; HTTP/2 forbids them on a response.
bool connectionField(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "transfer-encoding" || lowerName == "keep-alive" ||
         lowerName == "upgrade" || lowerName == "proxy-connection" || lowerName == "content-length";
}

ssize_t readOut(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                nghttp2_data_source* source, void*) {
  auto& st = *static_cast<H2Stream*>(source->ptr);
  std::size_t n = std::min(length, st.outBuf.size() - st.outOff);
  if (n == 0 && !st.outEnd) {
    st.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::memcpy(buf, st.outBuf.data() + st.outOff, n);
  st.outOff += n;
  st.session.takeUnsent(n);
  if (st.outOff == st.outBuf.size()) {
    st.outBuf.clear();
    st.outOff = 0;
    st.takenRound = st.session.sendRound();
    if (st.outEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st.writeDeadline = 0;
    }
  }
  return static_cast<ssize_t>(n);
}

class Http2Writer final : public ResponseWriter {
 public:
  Http2Writer(H2Stream& st, bool headOnly)
      : st_(st), headOnly_(headOnly), writeTimeout_(st.session.options().writeTimeout) {}

  Headers& header() override { return headers_; }
  void setStatus(int status) override {
    if (!headerSent_) status_ = status;
  }
  bool headerSent() const override { return headerSent_; }
  void write(std::string_view data) override { body_.append(data); }
  bool canStream() const override { return true; }
  void setWriteTimeout(Http2Session::Clock::duration limit) override { writeTimeout_ = limit; }

  bool dead() const noexcept { return st_.closed || st_.writeFailed || st_.session.ending(); }

  asio::awaitable<core::Status> flush() override {
    if (dead()) co_return core::fail("http: stream closed");
    if (st_.flushing) co_return core::fail("http: flush while another write is in progress");
    st_.flushing = true;
    if (!headerSent_) {
      headerSent_ = true;
      if (!submit(false, false)) {
        st_.flushing = false;
        co_return core::fail("http: cannot send the response header");
      }
    }
    auto& s = st_.session;
    st_.writeDeadline = ticksFromNow(writeTimeout_);
    s.updateDeadline();
    co_await waitForRoom();
    if (dead()) {
      st_.writeDeadline = 0;
      st_.flushing = false;
      co_return core::fail("http: write: stream closed");
    }
    queue(std::move(body_));
    body_.clear();
    resume();
    while (!dead() && !(st_.outBuf.empty() && s.writtenRound() >= st_.takenRound)) co_await st_.waitNotified();
    st_.writeDeadline = 0;
    st_.flushing = false;
    if (dead()) co_return core::fail("http: write: stream closed");
    co_return core::Status{};
  }

  // Waits until the connection's unsent answers leave room for what the
  // handler wrote (see ServerOptions::maxUnsentBytes), under the write
  // time-out that the caller has set; past it the stream is reset.
  //
  // Answers waiting for room are memory the connection holds as well: a
  // connection may have at most the bound's worth of them (or one larger
  // answer alone); an answer past that is not kept, its stream is reset at
  // once.
  asio::awaitable<void> waitForRoom() {
    auto& s = st_.session;
    const std::size_t bound = s.options().maxUnsentBytes;
    const std::size_t n = headOnly_ ? 0 : body_.size();
    auto full = [&] { return !dead() && n > 0 && s.unsent() > 0 && s.unsent() + n > bound; };
    if (!full()) co_return;
    if (s.waiting() > 0 && s.waiting() + n > bound) {
      // (A session made without a server has nowhere to count.)
      if (auto* r = s.options().refusals) {
        r->refused(core::Limit::unsentBytes,
                   fmt::format("http: resetting an answer of {} bytes: {} bytes of answers already wait for room "
                               "on its connection",
                               n, s.waiting()));
      }
      resetNow();
      co_return;
    }
    s.addWaiting(n);
    const bool wasFlushing = st_.flushing;
    st_.flushing = true;  // woken by every round of the writer
    while (full()) co_await st_.waitNotified();
    st_.flushing = wasFlushing;
    s.takeWaiting(n);
  }

  // Resets the stream now and lets go of its answer.
  void resetNow() {
    std::string().swap(body_);
    st_.reset(NGHTTP2_CANCEL);
    st_.session.wakeWriter();
  }

  // Completes the response after the handler returned. What is left to
  // send must find room and go within the write time-out, or the stream is
  // reset.
  asio::awaitable<void> finish() {
    if (dead()) co_return;
    st_.writeDeadline = ticksFromNow(writeTimeout_);
    st_.session.updateDeadline();
    co_await waitForRoom();
    complete();
  }

  // finish() without the wait, for the short answers the session gives
  // itself.
  void complete() {
    if (dead()) return;
    st_.writeDeadline = ticksFromNow(writeTimeout_);
    if (headerSent_) {
      queue(std::move(body_));
      st_.outEnd = true;
      resume();
      return;
    }
    headerSent_ = true;
    // 1xx, 204 and 304 carry neither a body nor its length.
    const bool bodyless = status_ / 100 == 1 || status_ == 204 || status_ == 304;
    if (!bodyless && !headOnly_ && !body_.empty()) {
      queue(std::move(body_));
      body_.clear();
      st_.outEnd = true;
      submit(true, false);
    } else {
      submit(!bodyless, true);
      st_.writeDeadline = 0;  // a lone header is not held by flow control
    }
    st_.session.wakeWriter();
  }

  // After a handler failed before sending anything.
  void resetToError() {
    headers_ = Headers();
    body_.clear();
    textError(*this, 500, "Internal Server Error");
  }

 private:
  // Queues the header: with a content-length (of the whole body, also for
  // HEAD) when `withLength`, and with no DATA after it when `headerOnly`.
  bool submit(bool withLength, bool headerOnly) {
    int status = status_ >= 200 && status_ <= 999 ? status_ : 500;
    if (auto* m = st_.session.options().metrics) m->answered(status);
    std::string statusText = std::to_string(status);
    std::string length = std::to_string(st_.outBuf.size() + body_.size());
    std::vector<std::string> names;
    std::vector<std::string> values;
    names.reserve(headers_.fields().size());
    values.reserve(headers_.fields().size());
    for (const auto& [name, value] : headers_.fields()) {
      std::string lower = core::toLowerASCII(name);
      if (connectionField(lower)) continue;
      std::string v(value);
      for (char& c : v) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
      }
      names.push_back(std::move(lower));
      values.push_back(std::move(v));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(names.size() + 2);
    auto add = [&nva](const std::string& n, const std::string& v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status";
    static const std::string kLength = "content-length";
    add(kStatus, statusText);
    for (std::size_t i = 0; i < names.size(); ++i) add(names[i], values[i]);
    if (withLength) add(kLength, length);
    nghttp2_data_provider provider{};
    provider.source.ptr = &st_;
    provider.read_callback = readOut;
    int rv = nghttp2_submit_response(st_.session.session(), st_.id, nva.data(), nva.size(),
                                     headerOnly ? nullptr : &provider);
    st_.takenRound = st_.session.sendRound();
    if (rv != 0) st_.writeFailed = true;
    return rv == 0;
  }

  // Hands body bytes to the stream, counted as the connection's unsent.
  void queue(std::string&& bytes) {
    if (headOnly_ || bytes.empty()) return;
    st_.session.addUnsent(bytes.size());
    if (st_.outBuf.empty()) {
      st_.outBuf = std::move(bytes);
    } else {
      st_.outBuf += bytes;
    }
  }

  void resume() {
    st_.takenRound = st_.session.sendRound();
    if (st_.deferred) {
      st_.deferred = false;
      nghttp2_session_resume_data(st_.session.session(), st_.id);
    }
    st_.session.wakeWriter();
  }

  H2Stream& st_;
  bool headOnly_;
  Http2Session::Clock::duration writeTimeout_;
  Headers headers_;
  int status_ = 200;
  std::string body_;
  bool headerSent_ = false;
};

}  // namespace

asio::awaitable<void> H2Stream::waitNotified() {
  wake.expires_at(Http2Session::Clock::time_point::max());
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<core::Result<std::string>> H2Stream::read(std::size_t max) {
  for (;;) {
    if (inOff < in.size() && max > 0) {
      std::size_t n = std::min(max, in.size() - inOff);
      std::string out = in.substr(inOff, n);
      inOff += n;
      if (inOff == in.size()) {
        in.clear();
        inOff = 0;
      }
      consumed(n);
      co_return out;
    }
    if (inEnd || max == 0) co_return std::string();
    if (closed || session.ending()) co_return core::fail("http: read body: stream reset");
    // One limit for the whole body, from the handler's first wait for it.
    if (bodyDeadline == 0) bodyDeadline = ticksFromNow(session.options().bodyReadTimeout);
    readDeadline = bodyDeadline;
    session.updateDeadline();
    co_await waitNotified();
    readDeadline = 0;
  }
}

asio::awaitable<void> serveStream(std::shared_ptr<H2Stream> st, const Handler& handler, const std::string& remoteAddr,
                                  const std::vector<std::string>& peerChain) {
  Request req;
  req.method = std::move(st->method);
  req.target = std::move(st->target);
  req.path = std::move(st->path);
  req.rawQuery = std::move(st->rawQuery);
  req.headers = std::move(st->headers);
  // The authority stands for the Host field HTTP/2 requests leave out.
  if (!req.headers.has("Host") && !st->authority.empty()) req.headers.add("Host", st->authority);
  req.remoteAddr = remoteAddr;
  req.tls = true;
  req.peerCertificates = peerChain;
  req.done = st->done.token();
  req.source = st;

  Http2Writer w(*st, req.method == "HEAD");
  const bool failed = co_await handlerFailed(handler, req, w);
  if (failed) {
    if (w.headerSent()) {
      // A half-sent stream cannot be ended cleanly.
      if (!w.dead()) nghttp2_submit_rst_stream(st->session.session(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      st->writeFailed = true;
    } else {
      w.resetToError();
    }
  }
  co_await w.finish();
  st->done.cancel();
  req.source.reset();
  // What the handler left of the body goes back to the client's window.
  st->discard = true;
  st->consumed(st->in.size() - st->inOff);
  st->in.clear();
  st->inOff = 0;
  st->session.wakeWriter();
}

void answerDirectly(H2Stream& st, int status, std::string_view text) {
  st.discard = true;
  Http2Writer w(st, false);
  w.setStatus(status);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write(text);
  w.complete();
}

}  // namespace zonewarden::http::detail
