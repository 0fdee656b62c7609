// One HTTP/2 stream: the request as it arrives, its body as the handler
// reads it, and its response as the handler writes it (a ResponseWriter
// of its own in h2_stream.cpp). Internal to the HTTP layer.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/http2_session.hpp"

namespace zonewarden::http::detail {

// Deadlines in steady-clock ticks; 0: none.
namespace h2time {
using Rep = Http2Session::Clock::rep;

inline Rep ticksFromNow(Http2Session::Clock::duration limit) {
  return limit > Http2Session::Clock::duration::zero()
             ? (Http2Session::Clock::now() + limit).time_since_epoch().count()
             : 0;
}
inline Rep earliest(Rep a, Rep b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }
inline bool overdueAt(Rep deadline, Rep now) { return deadline != 0 && deadline <= now; }
}  // namespace h2time

struct H2Stream final : RequestSource {
  using Rep = h2time::Rep;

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
  // Waits for notify().
  boost::asio::awaitable<void> waitNotified();

  boost::asio::awaitable<core::Result<std::string>> read(std::size_t max) override;
  void markAdmitted() noexcept override { session.owner().noteAdmitted(); }

  // Gives the read bytes back to the client's send window. A closed
  // stream's unread bytes went back when it closed (streamClosed).
  void consumed(std::size_t n) {
    if (n == 0 || closed || session.ending()) return;
    nghttp2_session_consume(session.session(), id, n);
    session.wakeWriter();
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
  boost::asio::steady_timer wake;
};

// Runs the handler for `stream`, whose request header is complete and
// valid, and completes its answer. The session waits for it to return.
boost::asio::awaitable<void> serveStream(std::shared_ptr<H2Stream> stream, const Handler& handler,
                                         const std::string& remoteAddr, const std::vector<std::string>& peerChain);
// Answers `stream` with a short plain-text `status` of the session's own,
// with no handler, and discards its body.
void answerDirectly(H2Stream& stream, int status, std::string_view text);

}  // namespace zonewarden::http::detail
