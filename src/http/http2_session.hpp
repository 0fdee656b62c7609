// HTTP/2 on nghttp2's in-memory server API, over a ByteStream (a TLS
// connection whose client chose "h2" by ALPN, or memory in tests): one
// reader feeds what arrives to nghttp2, one writer sends what nghttp2
// queues, and every stream is a request whose handler runs as its own
// coroutine, on the connection's executor (the I/O thread), with the same
// Request and ResponseWriter as over HTTP/1.1.
//
// Limits follow the HTTP/1.1 ones: the header time-out and header size
// (answered 431 on the stream), body reads and writes with their time-outs
// per stream, the idle limit for a connection without streams. A stream
// whose client stops reading holds only itself: its flush waits for
// window, under its write time-out, while the others go on. Against the
// known floods: bounded concurrent streams (advertised, and counted by the
// handlers still running) and the budgets of FloodGuard; past any of them
// the connection gets GOAWAY and closes.
//
// The parts, a file pair each: h2_stream (a stream's body buffer and its
// response writer), h2_flood (the flood budgets), h2_memory (nghttp2's
// allocator), h2_callbacks (what nghttp2 reports as it parses), and this
// one (the session's life: its read and write loops, streams started and
// closed, time limits). Internal to the HTTP layer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/byte_stream.hpp"
#include "http/connection.hpp"
#include "http/h2_flood.hpp"
#include "http/h2_memory.hpp"

struct nghttp2_session;

namespace zonewarden::http::detail {

struct H2Stream;

class Http2Session final : public std::enable_shared_from_this<Http2Session>, public ProtocolSession {
 public:
  using Clock = std::chrono::steady_clock;

  // `stream` is ready for the client preface; it and `owner` outlive
  // run(). `owner` carries the connection's deadline and state for the
  // server.
  Http2Session(ByteStream& stream, std::shared_ptr<const ServerShared> shared, const std::string& remoteAddr,
               const std::vector<std::string>& peerChain, Connection& owner);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves the connection until it ends and every handler has returned.
  // The caller closes the stream afterwards.
  boost::asio::awaitable<void> run();
  // Whether it ended with the client still there and the stream sound, so
  // that a TLS close_notify is worth sending.
  bool cleanEnd() const noexcept { return !peerGone_ && !broken_; }

  // On the connection's executor. shutdown: GOAWAY, every request's
  // cancellation fired, the connection closes once its streams are done.
  // drain: GOAWAY, no new streams; closes now when none is open.
  // expire: ends whatever ran past its time limit.
  void shutdown() override;
  void drain() override;
  void expire() override;

  // For the streams (H2Stream, the writer), on the executor.
  const ServerOptions& options() const noexcept { return shared_->options; }
  nghttp2_session* session() const noexcept { return session_; }
  bool ending() const noexcept { return ending_; }
  // Wakes the writer: nghttp2 may have frames to send.
  void wakeWriter();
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
  boost::asio::any_io_executor executor() { return stream_.executor(); }

 private:
  friend struct Callbacks;

  // Creates session_ with the callbacks (h2_callbacks.cpp); null when out
  // of memory.
  void createSession();
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> writeLoop();
  bool received(const std::uint8_t* data, std::size_t n);
  void startStream(const std::shared_ptr<H2Stream>& stream);
  void goAway(std::uint32_t code);
  void endAll();
  void streamClosed(std::int32_t id, std::uint32_t code);
  void noteIdle();

  ByteStream& stream_;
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
  FloodGuard flood_;
  bool readerDone_ = false;
  bool writerDone_ = false;
  bool ending_ = false;    // no more frames are read or written
  bool goneAway_ = false;  // GOAWAY queued: no new streams
  bool peerGone_ = false;  // the client closed or the read failed
  bool broken_ = false;    // a write failed or ran out of time
};

}  // namespace zonewarden::http::detail
