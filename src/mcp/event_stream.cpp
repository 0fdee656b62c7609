#include "mcp/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format.hpp"
#include "mcp/session.hpp"

namespace zonewarden::mcp {

namespace asio = boost::asio;

namespace {

constexpr auto kStreamWriteLimit = std::chrono::seconds(10);
constexpr auto kWaitToken = asio::as_tuple(asio::use_awaitable);

// Everything that can end a stream's wait pokes one timer: a message in the
// queue, the session's end, the request's end (client gone, shutdown). The
// stream then waits on nothing but that timer, set to its next keep-alive.
// Shared with the callbacks, which may run after the stream has ended.
struct StreamWake {
  explicit StreamWake(const asio::any_io_executor& ex) : timer(ex) {}
  // On the stream's executor. A poke while the stream is busy writing is
  // not lost: the stream checks every source before it waits again.
  void poke() { timer.expires_at(Clock::time_point::min()); }

  asio::steady_timer timer;
  asio::cancellation_signal stopQueueWait;
  asio::cancellation_signal stopDoneWait;
  bool queueWaitPending = false;
  bool doneWaitPending = false;
};

}  // namespace

void setStreamHeaders(http::ResponseWriter& w) {
  auto& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  h.set("X-Accel-Buffering", "no");
}

asio::awaitable<bool> sseWrite(http::ResponseWriter& w, std::string_view text) {
  w.setWriteTimeout(kStreamWriteLimit);
  w.write(text);
  co_return (co_await w.flush()).has_value();
}

asio::awaitable<void> pumpEvents(SessionTable& sessions, Session& session, http::Request& req,
                                 http::ResponseWriter& w, bool numbered) {
  const auto period = std::chrono::duration_cast<Clock::duration>(sessions.keepAlive());
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<StreamWake>(ex);
  auto pokeFrom = [wake](auto&&...) {
    asio::post(wake->timer.get_executor(), [wake] { wake->poke(); });
  };
  auto requestEnded = req.done.onCancel(pokeFrom);
  // The queue takes one waiter at a time: a later stream of this session
  // needs this one's wait gone.
  struct StopWaits {
    StreamWake& w;
    ~StopWaits() {
      w.stopQueueWait.emit(asio::cancellation_type::all);
      w.stopDoneWait.emit(asio::cancellation_type::all);
    }
  } stopWaits{*wake};

  // Starts a one-shot wait unless one is pending; its completion pokes.
  auto arm = [&](bool StreamWake::*pending, asio::cancellation_signal& stop, auto start) {
    if ((*wake).*pending) return;
    (*wake).*pending = true;
    start(asio::bind_cancellation_slot(stop.slot(),
                                       asio::bind_executor(ex, [wake, pending](boost::system::error_code) {
                                         (*wake).*pending = false;
                                         wake->poke();
                                       })));
  };

  auto nextTick = Clock::now() + period;
  for (;;) {
    while (auto m = session.events.tryReceive()) {
      std::string text = numbered ? fmt::format("id: {}\nevent: message\ndata: {}\n\n", sessions.nextEventID(), *m)
                                  : fmt::format("event: message\ndata: {}\n\n", *m);
      if (!co_await sseWrite(w, text)) co_return;
      sessions.touchSession(session.id);
    }
    if (session.isDone() || req.done.cancelled()) co_return;
    arm(&StreamWake::queueWaitPending, wake->stopQueueWait, [&](auto h) { session.events.asyncWait(std::move(h)); });
    arm(&StreamWake::doneWaitPending, wake->stopDoneWait, [&](auto h) { session.done.async_receive(std::move(h)); });
    wake->timer.expires_at(nextTick);
    (void)co_await wake->timer.async_wait(kWaitToken);
    if (Clock::now() < nextTick) continue;  // poked: the top of the loop sees why
    if (!co_await sseWrite(w, ": ping\n\n")) co_return;
    sessions.touchSession(session.id);
    // Like a ticker that drops ticks a slow write made it miss.
    nextTick += period;
    if (auto now = Clock::now(); nextTick <= now) nextTick = now + period;
  }
}

}  // namespace zonewarden::mcp
