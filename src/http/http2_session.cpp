#include "http/http2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "http/http1_connection.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::http::detail {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kTupleH2 = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 16 * 1024;
// A write gathers frames up to about this much before it goes out.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Kept between writes; a larger batch buffer is given back when idle.
constexpr std::size_t kKeptWriteBuffer = 16 * 1024;
// The connection's receive window: what all its streams together may have
// sent and their handlers not yet read, so what a connection can make the
// server hold. Each stream keeps the default 65,535 of its own.
constexpr std::int32_t kConnectionWindow = 256 * 1024;
// Frames that carry no request (PING, SETTINGS, PRIORITY, empty DATA or
// header frames, unknown types): a burst of this many, then this many a
// second. A client past it gets GOAWAY ENHANCE_YOUR_CALM.
constexpr double kFloodBurst = 1000;
constexpr double kFloodPerSecond = 100;
// Client resets (RST_STREAM): a burst of this many, then this many a second.
// nghttp2 keeps a bucket of its own as a backstop, one reset later.
constexpr double kResetBurst = 1000;
constexpr double kResetPerSecond = 33;
constexpr std::size_t kMaxContinuations = 16;
constexpr std::size_t kMaxQueuedAcks = 1000;
// After a complete answer, the rest of a body still arriving.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

using Rep = Http2Session::Clock::rep;

Rep ticksFromNow(Http2Session::Clock::duration limit) {
  return limit > Http2Session::Clock::duration::zero()
             ? (Http2Session::Clock::now() + limit).time_since_epoch().count()
             : 0;
}

Rep earliest(Rep a, Rep b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

bool overdueAt(Rep deadline, Rep now) { return deadline != 0 && deadline <= now; }

// Fields that frame an HTTP/1.1 message; HTTP/2 forbids them on a response.
bool connectionField(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "transfer-encoding" || lowerName == "keep-alive" ||
         lowerName == "upgrade" || lowerName == "proxy-connection" || lowerName == "content-length";
}

}  // namespace

// One stream: the request as it arrives, its body as the handler reads it,
// and its response as the handler writes it.
struct H2Stream final : RequestSource {
  H2Stream(Http2Session& s, std::int32_t streamId)
      : session(s), id(streamId), wake(s.executor(), Http2Session::Clock::time_point::max()) {}

  // Ends a wait of the handler (a body read or a flush).
  void notify() { wake.cancel(); }
  // Resets the stream from this side: the handler's request is cancelled
  // and a wait of it ends.
  void reset(std::uint32_t code) {
    writeFailed = true;
    nghttp2_submit_rst_stream(session.session(), NGHTTP2_FLAG_NONE, id, code);
    done.cancel();
    notify();
  }
  asio::awaitable<void> waitNotified() {
    wake.expires_at(Http2Session::Clock::time_point::max());
    co_await wake.async_wait(kTupleH2);
  }

  asio::awaitable<core::Result<std::string>> read(std::size_t max) override;
  void markAdmitted() noexcept override { session.owner().noteAdmitted(); }

  // Gives the read bytes back to the client's send window. A closed
  // stream's unread bytes went back when it closed (streamClosed).
  void consumed(std::size_t n) {
    if (n == 0 || closed || session.ending()) return;
    nghttp2_session_consume(session.session(), id, n);
    session.kick();
  }

  Http2Session& session;  // outlives the stream's handler: run() waits for it
  std::int32_t id;
  // The request as its header block arrives (`target` is :path), and the
  // target's decoded path and raw query once it is parsed.
  std::string method, target, authority, path, rawQuery;
  Headers headers;
  std::size_t headerBytes = 0;
  bool tooLarge = false;
  Rep headerDeadline = 0;
  // The body: received and not yet read, and whether it has ended.
  std::string in;
  std::size_t inOff = 0;
  bool inEnd = false;
  bool discard = false;  // nobody reads the body: give it back at once
  std::size_t lingerLeft = 0;  // answered: what may still arrive before a reset
  Rep readDeadline = 0;
  Rep bodyDeadline = 0;  // for the whole body, once the handler reads it
  // The response: bytes written and not yet taken by nghttp2, whether the
  // handler has finished it, whether nghttp2 waits for more.
  std::string outBuf;
  std::size_t outOff = 0;
  bool outEnd = false;
  bool deferred = false;
  bool flushing = false;
  std::uint64_t takenRound = 0;
  Rep writeDeadline = 0;
  bool writeFailed = false;
  bool closed = false;  // nghttp2 closed the stream (ended or reset)
  core::CancelSource done;
  asio::steady_timer wake;
};

namespace {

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

H2Stream* streamOf(nghttp2_session* session, std::int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

}  // namespace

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

// The ResponseWriter of a stream: the whole response with a content-length
// when the handler never flushes, else a header and then DATA as flushed.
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
    st_.session.kick();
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
    st_.session.kick();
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
    st_.session.kick();
  }

  H2Stream& st_;
  bool headOnly_;
  Http2Session::Clock::duration writeTimeout_;
  Headers headers_;
  int status_ = 200;
  std::string body_;
  bool headerSent_ = false;
};

// nghttp2's callbacks, which reach the session through user_data.
struct Callbacks {
  static Http2Session& of(void* user) { return *static_cast<Http2Session*>(user); }

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    bool noWork = false;
    switch (hd->type) {
      case NGHTTP2_DATA:
        noWork = hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0;
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_CONTINUATION:
        noWork = hd->length == 0 && (hd->flags & (NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM)) == 0;
        break;
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
      case NGHTTP2_PRIORITY:
        noWork = true;
        break;
      case NGHTTP2_RST_STREAM:
        if (!of(user).resets_.take()) {
          of(user).calm_ = true;
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        break;
      case NGHTTP2_WINDOW_UPDATE:
        // Earned by the DATA this side sends (see onFrameSend); a flood of
        // them beyond that costs the budget like any frame without work.
        noWork = true;
        break;
      case NGHTTP2_GOAWAY:
        break;
      default:
        noWork = true;  // extension frames we do not speak
    }
    auto& s = of(user);
    if (noWork && !s.noWork_.take()) {
      s.calm_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = of(user);
    auto st = std::make_shared<H2Stream>(s, frame->hd.stream_id);
    st->headerDeadline = ticksFromNow(s.options().readHeaderTimeout);
    nghttp2_session_set_stream_user_data(session, st->id, st.get());
    s.streams_.emplace(st->id, std::move(st));
    s.idleDeadline_ = 0;
    s.owner().setWaitingSince(0);
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                      void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    H2Stream* st = streamOf(session, frame->hd.stream_id);
    if (st == nullptr || st->tooLarge) return 0;
    // The size HTTP/2 counts for a header list: name, value and 32 each.
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > of(user).options().maxHeaderBytes) {
      st->tooLarge = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      st->target = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (!n.starts_with(':')) {
      st->headers.add(n, v);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& s = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Stream* st = streamOf(session, frame->hd.stream_id);
    if (st == nullptr) return 0;
    const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->headerDeadline = 0;
      st->inEnd = endStream;
      s.startStream(s.streams_.at(st->id));
      return 0;
    }
    if (endStream) {
      st->inEnd = true;
      st->notify();
    }
    return 0;
  }

  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void*) {
    H2Stream* st = streamOf(session, id);
    if (st == nullptr || st->discard) {
      nghttp2_session_consume(session, id, len);
      if (st != nullptr && st->lingerLeft > 0) {
        if (len >= st->lingerLeft) {
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
          st->lingerLeft = 0;
        } else {
          st->lingerLeft -= len;
        }
      }
      return 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->notify();
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // A client that reads what is sent answers with WINDOW_UPDATE frames,
    // one for the stream and one for the connection at most per DATA frame.
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) of(user).noWork_.refund(2);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    // The answer is complete while the client may still be sending its
    // body. Some clients take a reset as a failure even after a complete
    // answer, so the rest is read and discarded, within a bound of bytes
    // and time as over HTTP/1.1; past either the stream is reset.
    auto it = of(user).streams_.find(frame->hd.stream_id);
    if (it != of(user).streams_.end() && !it->second->inEnd) {
      H2Stream& st = *it->second;
      st.discard = true;
      st.lingerLeft = kLingerBytes;
      st.readDeadline = ticksFromNow(kLingerTime);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    of(user).streamClosed(id, code);
    return 0;
  }
};

namespace {
// Blocks at least this large are mapped on their own.
constexpr std::size_t kMappedBlock = 16 * 1024;

std::size_t pageRounded(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}
}  // namespace

SessionMemory::~SessionMemory() {
  for (const auto& b : mapped_) ::munmap(b.p, b.size);
}

void* SessionMemory::allocate(std::size_t n) {
  if (n < kMappedBlock) return std::malloc(n);
  const std::size_t size = pageRounded(n);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  try {
    mapped_.push_back({p, size});
  } catch (...) {
    ::munmap(p, size);
    return nullptr;
  }
  return p;
}

void* SessionMemory::allocateZeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  // Fresh mappings are zero-filled.
  return count * size < kMappedBlock ? std::calloc(count, size) : allocate(count * size);
}

void* SessionMemory::resize(void* p, std::size_t n) {
  if (p == nullptr) return allocate(n);  // how nghttp2 allocates its buffers
  auto it = std::find_if(mapped_.begin(), mapped_.end(), [p](const Block& b) { return b.p == p; });
  if (it == mapped_.end()) return std::realloc(p, n);  // a malloc block stays one
  if (n <= it->size) return p;
  const std::size_t old = it->size;
  void* q = allocate(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, old);
  release(p);
  return q;
}

void SessionMemory::release(void* p) {
  auto it = std::find_if(mapped_.begin(), mapped_.end(), [p](const Block& b) { return b.p == p; });
  if (it == mapped_.end()) return std::free(p);
  ::munmap(it->p, it->size);
  mapped_.erase(it);
}

void SessionMemory::idle() {
  if (!touched_) return;
  touched_ = false;
  for (const auto& b : mapped_) ::madvise(b.p, b.size, MADV_DONTNEED);
}

Http2Session::Http2Session(TlsStream& stream, std::shared_ptr<const ServerShared> shared,
                           const std::string& remoteAddr, const std::vector<std::string>& peerChain, Connection& owner)
    : stream_(stream),
      shared_(std::move(shared)),
      remoteAddr_(remoteAddr),
      peerChain_(peerChain),
      owner_(owner),
      writeWake_(stream.get_executor(), Clock::time_point::max()),
      handlersDone_(stream.get_executor(), Clock::time_point::max()),
      noWork_(kFloodBurst, kFloodPerSecond),
      resets_(kResetBurst, kResetPerSecond) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return;  // out of memory: run() ends at once
  }
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, Callbacks::onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onData);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
  // Bodies are given back to the client's window as handlers read them, so
  // a handler that reads slowly slows its own client down.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, kMaxQueuedAcks);
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_option_set_stream_reset_rate_limit(opt, static_cast<std::uint64_t>(kResetBurst) + 1,
                                             static_cast<std::uint64_t>(kResetPerSecond));
  nghttp2_option_set_max_continuations(opt, kMaxContinuations);
  nghttp2_mem mem{
      &memory_,
      [](std::size_t n, void* m) { return static_cast<SessionMemory*>(m)->allocate(n); },
      [](void* p, void* m) { static_cast<SessionMemory*>(m)->release(p); },
      [](std::size_t c, std::size_t n, void* m) { return static_cast<SessionMemory*>(m)->allocateZeroed(c, n); },
      [](void* p, std::size_t n, void* m) { return static_cast<SessionMemory*>(m)->resize(p, n); },
  };
  if (nghttp2_session_server_new3(&session_, cbs, this, opt, &mem) != 0) session_ = nullptr;
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (session_ == nullptr) return;
  const auto& o = options();
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(o.maxHeaderBytes)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

Http2Session::~Http2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

asio::any_io_executor Http2Session::executor() { return stream_.get_executor(); }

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
    kick();
    updateDeadline();
    if (!nghttp2_session_want_read(session_)) break;
    auto [ec] = co_await stream_.async_wait_readable(wantWrite, kTupleH2);
    if (ec) {
      if (!writerDone_) peerGone_ = true;  // else the writer ended the read
      break;
    }
  }
  readerDone_ = true;
  kick();
}

// Feeds nghttp2 what was read; false when the connection is to end.
bool Http2Session::received(const std::uint8_t* data, std::size_t n) {
  auto rv = nghttp2_session_mem_recv(session_, data, n);
  if (calm_) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    core::logf("http: %s floods its HTTP/2 connection with resets or with frames that carry no request; closing it",
               remoteAddr_);
    return false;
  }
  if (rv == NGHTTP2_ERR_FLOODED) {
    // It does not read what it asks for: nothing more can be sent to it.
    core::logf("http: %s does not read the acknowledgements its HTTP/2 frames ask for; closing", remoteAddr_);
    broken_ = true;
    boost::system::error_code ignored;
    socket().cancel(ignored);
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
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), kTupleH2);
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
    boost::system::error_code ignored;
    socket().cancel(ignored);  // ends the read: nothing more will be answered
  }
}

void Http2Session::kick() { writeWake_.cancel(); }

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
  asio::co_spawn(executor(), serveStream(st), [self = shared_from_this()](std::exception_ptr e) {
    if (e) core::logLine("http: an HTTP/2 stream ended by an unexpected exception");
    if (--self->handlers_ == 0 && self->ending_) self->handlersDone_.cancel();
    self->noteIdle();
  });
}

asio::awaitable<void> Http2Session::serveStream(std::shared_ptr<H2Stream> st) {
  Request req;
  req.method = std::move(st->method);
  req.target = std::move(st->target);
  req.path = std::move(st->path);
  req.rawQuery = std::move(st->rawQuery);
  req.headers = std::move(st->headers);
  // The authority stands for the Host field HTTP/2 requests leave out.
  if (!req.headers.has("Host") && !st->authority.empty()) req.headers.add("Host", st->authority);
  req.remoteAddr = remoteAddr_;
  req.tls = true;
  req.peerCertificates = peerChain_;
  req.done = st->done.token();
  req.source = st;

  Http2Writer w(*st, req.method == "HEAD");
  const bool failed = co_await handlerFailed(shared_->handler, req, w);
  if (failed) {
    if (w.headerSent()) {
      // A half-sent stream cannot be ended cleanly.
      if (!w.dead()) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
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
  kick();
}

void Http2Session::answerDirectly(H2Stream& st, int status, std::string_view text) {
  st.discard = true;
  Http2Writer w(st, false);
  w.setStatus(status);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write(text);
  w.complete();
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
  kick();  // with GOAWAY sent, no streams left ends the connection
}

void TokenBucket::refund(double n) { tokens_ = std::min(burst_, tokens_ + n); }

bool TokenBucket::take() {
  auto now = std::chrono::steady_clock::now();
  tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - refilled_).count() * perSecond_);
  refilled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void Http2Session::goAway(std::uint32_t code) {
  if (session_ == nullptr || ending_) return;
  if (!goneAway_) {
    goneAway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), code,
                          nullptr, 0);
  }
  kick();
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

void Http2Session::stopWaiting() { goAway(NGHTTP2_NO_ERROR); }

void Http2Session::expire() {
  if (ending_ || session_ == nullptr) return;
  auto now = Clock::now().time_since_epoch().count();
  if (overdueAt(writeDeadline_, now)) {
    // The client does not take what is sent: the connection is stuck.
    broken_ = true;
    boost::system::error_code ignored;
    socket().cancel(ignored);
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
  kick();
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
