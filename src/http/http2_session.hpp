// HTTP/2 on a TLS connection whose client chose "h2" by ALPN, on nghttp2's
// in-memory server API: one reader feeds what arrives to nghttp2, one
// writer sends what nghttp2 queues, and every stream is a request whose
// handler runs as its own coroutine, on the connection's executor (the I/O
// thread), with the same Request and ResponseWriter as over HTTP/1.1.
//
// Limits follow the HTTP/1.1 ones: the header time-out and header size
// (answered 431 on the stream), body reads and writes with their time-outs
// per stream, the idle limit for a connection without streams. A stream
// whose client stops reading holds only itself: its flush waits for
// window, under its write time-out, while the others go on. Against the
// known floods: bounded concurrent streams (advertised, and counted by the
// handlers still running), a rate limit on client resets, a budget for
// frames that carry no request (PING, SETTINGS, PRIORITY, WINDOW_UPDATE
// beyond what the answers sent earn, empty DATA or header frames), a bound on queued acknowledgements and on CONTINUATION
// frames; past any of them the connection gets GOAWAY and closes.
// Internal to the HTTP layer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "http/tls_socket.hpp"

struct nghttp2_session;

namespace zonewarden::http::detail {

struct H2Stream;

// nghttp2's allocator for one session. Its one large block, the 16 KiB
// outbound frame buffer it allocates with the session and keeps for the
// session's life, is mapped on its own, so that an idle connection can
// hand that block's pages back (idle()) and take fresh ones on its next
// frame; everything else comes from malloc.
class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;
  ~SessionMemory();
  // The allocator to hand nghttp2; `this` must outlive the session.
  void* allocate(std::size_t n);
  void* allocateZeroed(std::size_t count, std::size_t size);
  void* resize(void* p, std::size_t n);
  void release(void* p);
  // The mapped blocks' contents are not needed until the next frame: their
  // pages go back to the system. Call only with nothing queued to send.
  void idle();
  // Something was written since idle(): the next idle() gives pages back.
  void touched() noexcept { touched_ = true; }

 private:
  struct Block {
    void* p;
    std::size_t size;
  };
  std::vector<Block> mapped_;
  bool touched_ = false;
};

// A budget of events: a burst, then a steady rate a second.
class TokenBucket {
 public:
  TokenBucket(double burst, double perSecond)
      : burst_(burst), perSecond_(perSecond), tokens_(burst), refilled_(std::chrono::steady_clock::now()) {}
  // Spends one token; false when none is left.
  bool take();
  // Gives back up to `n` tokens (never past the burst).
  void refund(double n);

 private:
  double burst_, perSecond_, tokens_;
  std::chrono::steady_clock::time_point refilled_;
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  using TlsStream = TlsSocket;
  using Clock = std::chrono::steady_clock;

  // `stream` has completed its handshake; it and `owner` outlive run().
  Http2Session(TlsStream& stream, std::shared_ptr<const ServerShared> shared, const std::string& remoteAddr,
               const std::vector<std::string>& peerChain, Connection& owner);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves the connection until it ends and every handler has returned.
  // The caller closes the socket afterwards.
  boost::asio::awaitable<void> run();
  // Whether it ended with the client still there and the stream sound, so
  // that a TLS close_notify is worth sending.
  bool cleanEnd() const noexcept { return !peerGone_ && !broken_; }

  // On the connection's executor. shutdown: GOAWAY, every request's
  // cancellation fired, the connection closes once its streams are done.
  // stopWaiting: GOAWAY, no new streams; closes now when none is open.
  // expire: ends whatever ran past its time limit.
  void shutdown();
  void stopWaiting();
  void expire();

  // For the streams (H2Stream, the writer), on the executor.
  const ServerOptions& options() const noexcept { return shared_->options; }
  nghttp2_session* session() const noexcept { return session_; }
  bool ending() const noexcept { return ending_; }
  // Wakes the writer: nghttp2 may have frames to send.
  void kick();
  // The writer's round that sends what nghttp2 hands out now, and the last
  // round whose bytes were written to the socket.
  std::uint64_t sendRound() const noexcept { return sendRound_; }
  std::uint64_t writtenRound() const noexcept { return writtenRound_; }
  void updateDeadline();
  // Answer bytes the streams hold that nghttp2 has not taken yet.
  std::size_t unsent() const noexcept { return unsent_; }
  void addUnsent(std::size_t n) noexcept { unsent_ += n; }
  void takeUnsent(std::size_t n) noexcept { unsent_ -= n; }
  // Answer bytes of handlers that wait for room among the unsent.
  std::size_t waiting() const noexcept { return waiting_; }
  void addWaiting(std::size_t n) noexcept { waiting_ += n; }
  void takeWaiting(std::size_t n) noexcept { waiting_ -= n; }
  Connection& owner() noexcept { return owner_; }
  boost::asio::any_io_executor executor();

 private:
  friend struct Callbacks;

  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> writeLoop();
  bool received(const std::uint8_t* data, std::size_t n);
  boost::asio::awaitable<void> serveStream(std::shared_ptr<H2Stream> stream);
  void startStream(const std::shared_ptr<H2Stream>& stream);
  void answerDirectly(H2Stream& stream, int status, std::string_view text);
  void goAway(std::uint32_t code);
  void endAll();
  void streamClosed(std::int32_t id, std::uint32_t code);
  void noteIdle();
  boost::asio::ip::tcp::socket& socket() noexcept { return stream_.next_layer(); }

  TlsStream& stream_;
  std::shared_ptr<const ServerShared> shared_;
  const std::string& remoteAddr_;
  const std::vector<std::string>& peerChain_;
  Connection& owner_;
  SessionMemory memory_;  // declared before session_, which uses it
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  boost::asio::steady_timer writeWake_;  // the writer's idle wait, cancelled to wake it
  boost::asio::steady_timer handlersDone_;  // run()'s wait for the last handler
  std::string out_;                         // the frames of the write in progress
  std::uint64_t sendRound_ = 1;
  std::uint64_t writtenRound_ = 0;
  Clock::rep writeDeadline_ = 0;  // while a socket write is in progress
  Clock::rep idleDeadline_ = 0;   // while no stream is open
  int handlers_ = 0;              // handlers running, reset streams' too
  std::size_t unsent_ = 0;        // in the streams' outBuf, all together
  std::size_t waiting_ = 0;       // held by handlers waiting for room
  TokenBucket noWork_;  // frames that carry no request
  TokenBucket resets_;  // streams the client resets
  bool calm_ = false;  // a flood: the client gets GOAWAY ENHANCE_YOUR_CALM
  bool readerDone_ = false;
  bool writerDone_ = false;
  bool ending_ = false;    // no more frames are read or written
  bool goneAway_ = false;  // GOAWAY queued: no new streams
  bool peerGone_ = false;  // the client closed or the read failed
  bool broken_ = false;    // a write failed or ran out of time
};

}  // namespace zonewarden::http::detail
