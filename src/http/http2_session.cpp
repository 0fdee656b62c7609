#include "http/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "core/log.hpp"
#include "http/h2_stream.hpp"

namespace zonewarden::http::detail {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using h2time::earliest;
using h2time::overdueAt;
using h2time::Rep;
using h2time::ticksFromNow;

namespace {

constexpr auto kTupleH2 = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 16 * 1024;
// A write gathers frames up to about this much before it goes out.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Kept between writes; a larger batch buffer is given back when idle.
constexpr std::size_t kKeptWriteBuffer = 16 * 1024;

}  // namespace

Http2Session::Http2Session(ByteStream& stream, std::shared_ptr<const ServerShared> shared,
                           const std::string& remoteAddr, const std::vector<std::string>& peerChain, Connection& owner)
    : stream_(stream),
      shared_(std::move(shared)),
      remoteAddr_(remoteAddr),
      peerChain_(peerChain),
      owner_(owner),
      writeWake_(stream.executor(), Clock::time_point::max()),
      handlersDone_(stream.executor(), Clock::time_point::max()) {
  createSession();
}

Http2Session::~Http2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

asio::awaitable<void> Http2Session::run() {
  if (session_ != nullptr) {
    // The client's first request is due as soon as a new connection's.
    idleDeadline_ = ticksFromNow(options().readHeaderTimeout);
    updateDeadline();
    co_await (readLoop() && writeLoop());
  }
  ending_ = true;
  endAll();
  while (handlers_ > 0) {
    handlersDone_.expires_at(Clock::time_point::max());
    co_await handlersDone_.async_wait(kTupleH2);
  }
  streams_.clear();
  owner_.clearDeadline();
}

asio::awaitable<void> Http2Session::readLoop() {
  // Reads what is there into a buffer the thread's connections share, then
  // waits for more: an idle connection holds no read buffer.
  thread_local std::array<std::uint8_t, kReadBuffer> buf;
  for (;;) {
    bool wantWrite = false;
    bool open = true;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = stream_.readNow(buf.data(), buf.size(), ec, wantWrite);
      if (ec) {
        peerGone_ = true;
        open = false;
      } else if (n > 0) {
        open = received(buf.data(), n);
      }
      if (!open || n == 0) break;
    }
    if (!open) break;
    wakeWriter();
    updateDeadline();
    if (!nghttp2_session_want_read(session_)) break;
    auto ec = co_await stream_.waitReadable(wantWrite);
    if (ec) {
      if (!writerDone_) peerGone_ = true;  // else the writer ended the read
      break;
    }
  }
  readerDone_ = true;
  wakeWriter();
}

// Feeds nghttp2 what was read; false when the connection is to end.
bool Http2Session::received(const std::uint8_t* data, std::size_t n) {
  auto rv = nghttp2_session_mem_recv(session_, data, n);
  if (flood_.flooded()) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    core::logf("http: {} floods its HTTP/2 connection with resets or with frames that carry no request; closing it",
               remoteAddr_);
    return false;
  }
  if (rv == NGHTTP2_ERR_FLOODED) {
    // It does not read what it asks for: nothing more can be sent to it.
    core::logf("http: {} does not read the acknowledgements its HTTP/2 frames ask for; closing", remoteAddr_);
    broken_ = true;
    stream_.cancel();
    return false;
  }
  if (rv < 0) {
    // nghttp2 queued a GOAWAY for a protocol fault where it could.
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return true;
}

asio::awaitable<void> Http2Session::writeLoop() {
  for (;;) {
    if (peerGone_ || broken_) break;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        broken_ = true;
        break;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    const auto round = sendRound_++;
    if (broken_) break;
    const bool wrote = !out_.empty();
    if (wrote) {
      memory_.touched();
      writeDeadline_ = ticksFromNow(options().writeTimeout);
      updateDeadline();
      auto ec = co_await stream_.write(asio::buffer(out_));
      writeDeadline_ = 0;
      if (ec) {
        broken_ = true;
        break;
      }
    }
    // Everything nghttp2 handed out up to this round is on the wire now.
    writtenRound_ = round;
    for (auto& [id, st] : streams_) {
      if (st->flushing) st->notify();
    }
    if (wrote) {
      updateDeadline();
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    if (readerDone_ && !nghttp2_session_want_write(session_)) break;
    if (out_.capacity() > kKeptWriteBuffer) std::string().swap(out_);
    if (streams_.empty() && handlers_ == 0) {
      // Idle, with nothing queued: what it holds only for sending goes.
      std::string().swap(out_);
      memory_.idle();
    }
    writeWake_.expires_at(Clock::time_point::max());
    co_await writeWake_.async_wait(kTupleH2);
  }
  writerDone_ = true;
  if (!readerDone_) {
    stream_.cancel();  // ends the read: nothing more will be answered
  }
}

void Http2Session::wakeWriter() { writeWake_.cancel(); }

void Http2Session::startStream(const std::shared_ptr<H2Stream>& st) {
  if (st->tooLarge) {
    answerDirectly(*st, 431, "431 Request Header Fields Too Large");
    return;
  }
  if (handlers_ >= static_cast<int>(options().maxConcurrentStreams)) {
    // Reset streams whose handlers still run count against the bound too.
    st->discard = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  auto target = boost::urls::parse_uri_reference(st->target);
  if (st->method == "CONNECT" || st->target.empty() || !target) {
    answerDirectly(*st, 400, "400 Bad Request: malformed request target");
    return;
  }
  st->path = target->path();
  st->rawQuery = target->encoded_query();
  ++handlers_;
  asio::co_spawn(executor(), serveStream(st, shared_->handler, remoteAddr_, peerChain_), [self = shared_from_this()](std::exception_ptr e) {
    if (e) core::logLine("http: an HTTP/2 stream ended by an unexpected exception");
    if (--self->handlers_ == 0 && self->ending_) self->handlersDone_.cancel();
    self->noteIdle();
  });
}

void Http2Session::streamClosed(std::int32_t id, std::uint32_t) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto st = it->second;
  streams_.erase(it);
  st->closed = true;
  // Queued and never sent: room for the other streams' answers.
  takeUnsent(st->outBuf.size() - st->outOff);
  st->outBuf.clear();
  st->outOff = 0;
  // Received and never read: given back to the connection's window.
  std::size_t unread = st->in.size() - st->inOff;
  if (unread > 0 && !ending_) nghttp2_session_consume_connection(session_, unread);
  st->in.clear();
  st->inOff = 0;
  st->done.cancel();  // a reset: the handler's client is gone
  st->notify();
  noteIdle();
}

void Http2Session::noteIdle() {
  if (!streams_.empty() || handlers_ > 0 || ending_) return;
  auto now = Clock::now().time_since_epoch().count();
  idleDeadline_ = ticksFromNow(idleLimit(options(), owner_.admitted()));
  owner_.setWaitingSince(now);
  updateDeadline();
  wakeWriter();  // with GOAWAY sent, no streams left ends the connection
}

void Http2Session::goAway(std::uint32_t code) {
  if (session_ == nullptr || ending_) return;
  if (!goneAway_) {
    goneAway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), code,
                          nullptr, 0);
  }
  wakeWriter();
}

void Http2Session::endAll() {
  for (auto& [id, st] : streams_) {
    st->done.cancel();
    st->notify();
  }
}

void Http2Session::shutdown() {
  goAway(NGHTTP2_NO_ERROR);
  endAll();
}

void Http2Session::drain() { goAway(NGHTTP2_NO_ERROR); }

void Http2Session::expire() {
  if (ending_ || session_ == nullptr) return;
  auto now = Clock::now().time_since_epoch().count();
  if (overdueAt(writeDeadline_, now)) {
    // The client does not take what is sent: the connection is stuck.
    broken_ = true;
    stream_.cancel();
    return;
  }
  if (overdueAt(idleDeadline_, now)) {
    idleDeadline_ = 0;
    goAway(NGHTTP2_NO_ERROR);
  }
  for (auto& [id, st] : streams_) {
    if (overdueAt(st->headerDeadline, now)) {
      // An unfinished header block holds the whole connection.
      st->headerDeadline = 0;
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    } else if (overdueAt(st->readDeadline, now) || overdueAt(st->writeDeadline, now)) {
      st->readDeadline = st->writeDeadline = 0;
      st->reset(st->lingerLeft > 0 ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    }
  }
  wakeWriter();
  updateDeadline();
}

void Http2Session::updateDeadline() {
  Rep at = earliest(writeDeadline_, idleDeadline_);
  for (const auto& [id, st] : streams_) {
    at = earliest(at, earliest(st->headerDeadline, earliest(st->readDeadline, st->writeDeadline)));
  }
  owner_.setDeadlineAt(at);
}

}  // namespace zonewarden::http::detail
