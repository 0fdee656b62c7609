/*
 * Exercises the session table that a server from NewServer owns, reached through sessions(). It
 * checks how caps, lifetimes and intervals come from the server's settings, and how mintCapped
 * refuses or sweeps once before refusing. It also covers how lookups, touches and drops treat
 * streamable and legacy sessions, and how each session's event queue is bounded by count and by
 * bytes. Sessions are aged by moving lastSeen back directly, so sweeps run without waiting. The
 * last tests run coroutines on the server's io context to check the queue, the done signal and the
 * reaper against timers and shutdown.
 */
#include "mcp/sessions.hpp"
#include "mcp/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <set>

#include "core/log.hpp"
#include "support/mcp_fixture.hpp"

namespace zonewarden::mcp {
namespace {

using namespace std::chrono_literals;

using test::LogCapture;

// mintCapped yields an error when minting fails and a null session when a cap refuses; both become
// nullptr here, so callers test only for null. Legacy sessions get revision 2024-11-05, the others
// 2025-06-18, and no agent is passed, unlike mintAs.
std::shared_ptr<Session> mint(Server& s, bool legacy = false) {
  auto r = s.sessions().mintCapped(legacy ? "2024-11-05" : "2025-06-18", legacy, "initialize");
  return r ? *r : nullptr;
}

// An id is the five-character sess- prefix plus 32 characters, 37 in all; fifty draws must give
// fifty distinct ids.
TEST(Sessions, IdsAreRandomURLSafeAndSized) {
  auto s = NewServer("", "", nullptr, nullptr);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = s->sessions().newSessionID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 37u);
    EXPECT_TRUE(id->starts_with("sess-"));
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 5),
              std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Sessions, Timings) {
  struct Case {
    std::chrono::nanoseconds ttl, keepAlive;
    std::chrono::nanoseconds wantTTL, wantReap, wantKeepAlive;
  };
  // The rows fit a lifetime that defaults to 30 min when zero or negative, and a reap interval of
  // a quarter of it (30 min / 4 = 450 s, 9 s / 4 = 2250 ms). Keep-alive defaults to 15 s but is
  // held to a third of the lifetime (20 min becomes 30 min / 3 = 10 min, 15 s becomes 9 s / 3 = 3
  // s). With a 2 s lifetime, both are raised to one second.
  for (const auto& c : std::vector<Case>{
           {0ns, 0ns, 30min, 450s, 15s},
           {-1s, -1s, 30min, 450s, 15s},
           {2s, 0ns, 2s, 1s, 1s},
           {0ns, 20s, 30min, 450s, 20s},
           {0ns, 20min, 30min, 450s, 10min},
           {9s, 0ns, 9s, 2250ms, 3s},
       }) {
    auto s = NewServer("", "", nullptr, nullptr);
    s->SessionTTL = c.ttl;
    s->KeepAlive = c.keepAlive;
    SCOPED_TRACE(testing::Message() << c.ttl.count() << "/" << c.keepAlive.count());
    EXPECT_EQ(s->sessions().sessionTTL(), c.wantTTL);
    EXPECT_EQ(s->sessions().reapInterval(), c.wantReap);
    EXPECT_EQ(s->sessions().keepAlive(), c.wantKeepAlive);
  }
  auto s = NewServer("", "", nullptr, nullptr);
  // Zero selects the default of 256 and a negative value becomes 0, which ExplicitCaps shows lifts
  // the cap; positive values pass unchanged. The per-agent share below follows the same rule with
  // a default of 64.
  for (auto [max, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 256}, {-1, 0}, {1, 1}, {7, 7}}) {
    s->MaxSessions = max;
    EXPECT_EQ(s->sessions().maxSessions(), want) << max;
  }
  for (auto [share, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 64}, {-1, 0}, {1, 1}, {7, 7}}) {
    s->MaxSessionsPerAgent = share;
    EXPECT_EQ(s->sessions().maxSessionsPerAgent(), want) << share;
  }
}

TEST(Sessions, DefaultCapSweepsOnceBeforeRefusing) {
  LogCapture log;
  auto s = NewServer("", "", nullptr, nullptr);
  s->MaxSessionsPerAgent = -1;  // the table's cap alone
  std::vector<std::shared_ptr<Session>> live;
  for (int i = 0; i < 256; ++i) live.push_back(mint(*s));
  ASSERT_EQ(s->SessionCount(), 256);

  // At the cap the call succeeds with a null session: a refusal is not an error, and the count
  // stays 256.
  auto refused = s->sessions().mintCapped("2025-06-18", false, "initialize");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, nullptr);
  EXPECT_EQ(s->SessionCount(), 256);
  EXPECT_TRUE(log.has("mcp: refusing initialize, session cap 256 reached"));

  // Aged past the 30 min lifetime, live[3] is swept by the next mint at the cap, which then takes
  // its place. The count is 256 again, and the sweep logged 255 live before the new session was
  // added.
  live[3]->lastSeen -= 31min;
  auto fresh = mint(*s);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(live[3]->isDone());
  EXPECT_FALSE(live[4]->isDone());
  EXPECT_EQ(s->SessionCount(), 256);
  EXPECT_TRUE(log.has("mcp: reaped 1 idle session(s), 255 live"));
}

// A cap of one counts both kinds together: the legacy session takes the only slot and a streamable
// mint is refused. With both limits negative, 300 sessions, past the default 256, are admitted.
TEST(Sessions, ExplicitCaps) {
  auto one = NewServer("", "", nullptr, nullptr);
  one->MaxSessions = 1;
  auto first = mint(*one, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(mint(*one), nullptr);

  auto none = NewServer("", "", nullptr, nullptr);
  none->MaxSessions = -1;
  none->MaxSessionsPerAgent = -1;
  std::vector<std::shared_ptr<Session>> all;
  for (int i = 0; i < 300; ++i) all.push_back(mint(*none));
  EXPECT_NE(all.back(), nullptr);
  EXPECT_EQ(none->SessionCount(), 300);
}

// Like mint, but names the agent whose share is counted; refusal logs then name the agent after
// the label.
std::shared_ptr<Session> mintAs(Server& s, std::string_view who, bool legacy = false) {
  auto r = s.sessions().mintCapped(legacy ? "2024-11-05" : "2025-06-18", legacy, "legacy SSE stream", who);
  return r ? *r : nullptr;
}

// One agent holding its whole share must leave room for the others, and a
// share frees as its sessions leave the table, whichever way they leave.
TEST(Sessions, PerAgentShareOfTheDefaultSixtyFour) {
  LogCapture log;
  auto s = NewServer("", "", nullptr, nullptr);
  std::vector<std::shared_ptr<Session>> reader;
  // Even indexes are legacy, odd ones streamable; both kinds count against the same 64-session
  // share.
  for (int i = 0; i < 64; ++i) reader.push_back(mintAs(*s, "read:carol", i % 2 == 0));
  ASSERT_NE(reader.back(), nullptr);
  // The 65th is refused in either kind, and the log names the share, not the table's cap, which is
  // far from reached.
  EXPECT_EQ(mintAs(*s, "read:carol", true), nullptr);
  EXPECT_EQ(mintAs(*s, "read:carol"), nullptr);
  EXPECT_TRUE(log.has("mcp: refusing legacy SSE stream for read:carol, per-agent share 64 reached"));
  EXPECT_FALSE(log.has("session cap"));
  EXPECT_NE(mintAs(*s, "admin:alice"), nullptr);
  EXPECT_EQ(s->SessionCount(), 65);

  // Each way out of the table gives the share back.
  ASSERT_TRUE(s->sessions().dropSession(reader[0]->id));
  // reader[0] is legacy; once dropSession removes it, read:carol has one free slot.
  EXPECT_NE(mintAs(*s, "read:carol"), nullptr);
  // reader[1] is streamable, so dropStreamSession removes it and frees another slot.
  ASSERT_TRUE(s->sessions().dropStreamSession(reader[1]->id).found);
  EXPECT_NE(mintAs(*s, "read:carol"), nullptr);
  reader[3]->lastSeen -= 31min;  // swept by the retry, as under the table's cap
  EXPECT_NE(mintAs(*s, "read:carol"), nullptr);
  EXPECT_TRUE(reader[3]->isDone());
  // Nothing is idle now, so the sweep frees nothing and the share stays full.
  EXPECT_EQ(mintAs(*s, "read:carol"), nullptr);
}

// With the share disabled, one agent fills all 100 places, and a second agent is refused by the
// table's cap alone.
TEST(Sessions, NegativeShareLeavesOnlyTheTableCap) {
  auto s = NewServer("", "", nullptr, nullptr);
  s->MaxSessionsPerAgent = -1;
  s->MaxSessions = 100;
  for (int i = 0; i < 100; ++i) ASSERT_NE(mintAs(*s, "read:carol"), nullptr) << i;
  EXPECT_EQ(mintAs(*s, "admin:alice"), nullptr);
}

// A failing random source makes mintCapped return an error instead of a null session. The failure
// is logged once, and the session already in the table is still found.
TEST(Sessions, FailingRandomSourceAbandonsOnlyThatRequest) {
  LogCapture log;
  auto s = NewServer("", "", nullptr, nullptr);
  auto kept = mint(*s);
  s->sessions().randomSource = [](std::size_t) -> core::Result<std::string> { return core::fail("entropy gone"); };
  auto r = s->sessions().mintCapped("2025-06-18", false, "initialize");
  ASSERT_FALSE(r);
  EXPECT_EQ(s->SessionCount(), 1);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" mcp: cryptographic random source unavailable: entropy gone"), std::string::npos);
  EXPECT_EQ(s->sessions().lookupStreamSession(kept->id), kept);
}

// Four legacy and three streamable sessions with a 10 s lifetime, all last seen at one instant,
// probe where the sweep starts.
TEST(Sessions, SweepBoundaryAndLog) {
  LogCapture log;
  auto s = NewServer("", "", nullptr, nullptr);
  s->SessionTTL = 10s;
  std::vector<std::shared_ptr<Session>> ss;
  for (int i = 0; i < 7; ++i) ss.push_back(mint(*s, i % 2 == 0));
  const auto now = Clock::now();
  for (auto& x : ss) x->lastSeen = now;
  EXPECT_EQ(s->sessions().reapSessions(now + 10s), 0);  // idle exactly the lifetime
  EXPECT_TRUE(log.lines().empty());

  ss[0]->lastSeen = now - 1ns;  // legacy and streamable are swept alike
  ss[1]->lastSeen = now - 1ns;
  // One nanosecond past the lifetime is enough: a session is swept only when its idle time
  // strictly exceeds the TTL, so the run at exactly 10 s kept all seven.
  EXPECT_EQ(s->sessions().reapSessions(now + 10s), 2);
  EXPECT_TRUE(ss[0]->isDone() && ss[1]->isDone());
  EXPECT_FALSE(ss[2]->isDone());
  EXPECT_EQ(s->SessionCount(), 5);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("mcp: reaped 2 idle session(s), 5 live"), std::string::npos);
}

// Each lookup sees only sessions of its own kind; an id of the other kind or an unknown id yields
// nullptr.
TEST(Sessions, LookupsSeeOnlyTheirOwnKind) {
  auto s = NewServer("", "", nullptr, nullptr);
  auto stream = mint(*s);
  auto legacy = mint(*s, true);
  EXPECT_EQ(legacy->proto, "2024-11-05");
  EXPECT_EQ(s->sessions().lookupStreamSession(stream->id), stream);
  EXPECT_EQ(s->sessions().lookupStreamSession(legacy->id), nullptr);
  EXPECT_EQ(s->sessions().lookupLegacySession(legacy->id), legacy);
  EXPECT_EQ(s->sessions().lookupLegacySession(stream->id), nullptr);
  EXPECT_EQ(s->sessions().lookupStreamSession("sess-unknown"), nullptr);

  // A lookup marks the session active.
  stream->lastSeen -= 1h;
  // A stream lookup refreshes lastSeen, and touchSession does the same for legacy sessions; an
  // unknown id is simply ignored.
  s->sessions().lookupStreamSession(stream->id);
  EXPECT_GT(stream->lastSeen, Clock::now() - 1min);
  legacy->lastSeen -= 1h;
  s->sessions().touchSession(legacy->id);
  EXPECT_GT(legacy->lastSeen, Clock::now() - 1min);
  s->sessions().touchSession("sess-unknown");
}

TEST(Sessions, Drops) {
  auto s = NewServer("", "", nullptr, nullptr);
  auto stream = mint(*s);
  auto legacy = mint(*s, true);

  // Given a legacy id, dropStreamSession reports found and legacy but leaves the session alive and
  // findable, so the caller can tell that case from an unknown id.
  auto d = s->sessions().dropStreamSession(legacy->id);
  EXPECT_TRUE(d.found && d.legacy);
  EXPECT_FALSE(legacy->isDone());
  EXPECT_EQ(s->sessions().lookupLegacySession(legacy->id), legacy);

  d = s->sessions().dropStreamSession("sess-unknown");
  EXPECT_FALSE(d.found || d.legacy);

  d = s->sessions().dropStreamSession(stream->id);
  EXPECT_TRUE(d.found);
  EXPECT_FALSE(d.legacy);
  EXPECT_TRUE(stream->isDone());
  EXPECT_EQ(s->sessions().lookupStreamSession(stream->id), nullptr);

  // dropSession removes either kind; dropping the same id again returns false.
  EXPECT_TRUE(s->sessions().dropSession(legacy->id));
  EXPECT_TRUE(legacy->isDone());
  EXPECT_FALSE(s->sessions().dropSession(legacy->id));
  EXPECT_EQ(s->SessionCount(), 0);
}

// Count bound alone: kQueueSize short messages fit, and the next push returns false instead of
// blocking.
TEST(Sessions, QueueDropsWhenFull) {
  auto s = NewServer("", "", nullptr, nullptr);
  auto x = mint(*s);
  for (std::size_t i = 0; i < Session::kQueueSize; ++i) EXPECT_TRUE(x->push("m" + std::to_string(i)));
  EXPECT_FALSE(x->push("overflow"));
}

// A stream that never reads must not hold more than the byte bound, with
// few large messages as with many small ones; both kinds of session.
TEST(Sessions, QueueIsBoundedByBytes) {
  auto s = NewServer("", "", nullptr, nullptr);
  // With a 300-byte bound, kBig is 101: two take 202 bytes, leaving 98 bytes of room.
  constexpr std::size_t kBig = Session::kQueueBytes / 3 + 1;  // three never fit
  for (bool legacy : {true, false}) {
    SCOPED_TRACE(legacy);
    auto x = mint(*s, legacy);
    EXPECT_TRUE(x->push(std::string(kBig, 'a')));
    EXPECT_TRUE(x->push(std::string(kBig, 'b')));
    EXPECT_FALSE(x->push(std::string(kBig, 'c')));
    // What still fits is taken; the count bound is not what refused.
    const std::size_t room = Session::kQueueBytes - 2 * kBig;
    EXPECT_FALSE(x->push(std::string(room + 1, 'd')));
    EXPECT_TRUE(x->push(std::string(room, 'e')));
    EXPECT_FALSE(x->push("f"));
    EXPECT_EQ(x->events.bytes(), Session::kQueueBytes);
    // Reading makes room again, by bytes.
    EXPECT_EQ(x->events.tryReceive()->front(), 'a');
    EXPECT_TRUE(x->push(std::string(kBig, 'g')));
    EXPECT_EQ(x->events.size(), 3u);
    while (x->events.tryReceive()) {
    }
    EXPECT_EQ(x->events.bytes(), 0u);
    EXPECT_FALSE(x->push(std::string(Session::kQueueBytes + 1, 'h')));  // never fits
    EXPECT_TRUE(x->push(std::string(Session::kQueueBytes, 'i')));
  }
}

// The reaper must sweep an idle session while the io context runs, and Shutdown must not wait out
// a pending reap interval.
TEST(Sessions, ReaperSweepsAndStopsPromptly) {
  auto s = NewServer("", "", nullptr, nullptr);
  s->SessionTTL = 1ns;  // interval raised to one second
  auto x = mint(*s);
  s->sessions().startReaper();
  // The reaper removes the session, then closes its done signal: wait on the signal.
  bool ended = false;
  boost::asio::co_spawn(
      s->ioContext(),
      [&]() -> boost::asio::awaitable<void> {
        // as_tuple delivers the completion's error code as a value instead of throwing, since a
        // closed channel completes with an error.
        co_await x->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        ended = true;
      },
      boost::asio::detached);
  s->ioContext().run_for(30s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(s->SessionCount(), 0);
  EXPECT_TRUE(x->isDone());

  auto idle = NewServer("", "", nullptr, nullptr);  // interval 450 s
  idle->sessions().startReaper();
  const auto t0 = Clock::now();
  // Returning within a second shows Shutdown cancels the reaper's 450 s wait instead of letting it
  // run out.
  ASSERT_TRUE(idle->Shutdown());
  EXPECT_LT(Clock::now() - t0, 1s);
}

// The stream loops wait on the queue, the done signal and a timer at once.
// A wait that loses to the timer must neither carry a message away nor stop
// later messages from being queued.
TEST(Sessions, QueueAndDoneComposeWithTimersInCoroutines) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto s = NewServer("", "", nullptr, nullptr);
  auto x = mint(*s);
  std::vector<std::string> seen;

  // The loop drains the queue, then waits; seen records each message, each timer expiry and the
  // end.
  auto loop = [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      while (auto m = x->events.tryReceive()) seen.push_back(*m);
      tick.expires_after(20ms);
      // The || operator completes with a variant whose index names the first operation to finish
      // (0 queue, 1 done, 2 timer) and cancels the others. A queue wake-up falls through to the
      // drain at the loop's top.
      auto r = co_await (x->events.asyncWait(asio::as_tuple(asio::use_awaitable)) ||
                         x->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         tick.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) {
        seen.push_back("done");
        co_return;
      }
      if (r.index() == 2) {
        seen.push_back("tick");
        // Producers on another thread: one message after a lost wait, two
        // while the reader is waiting, then the session goes.
        if (seen.size() == 1) x->push("hello");
        if (seen.size() == 3) {
          std::thread([&] {
            x->push("a");
            x->push("b");
          }).join();
        }
        if (seen.size() == 6) std::thread([&] { s->sessions().dropSession(x->id); }).join();
      }
    }
  };
  asio::co_spawn(s->ioContext(), loop(), asio::detached);
  s->ioContext().run_for(5s);
  EXPECT_EQ(seen, (std::vector<std::string>{"tick", "hello", "tick", "a", "b", "tick", "done"}));
}

TEST(EventQueue, WaitCompletesAtOnceWhenMessagesWait) {
  namespace asio = boost::asio;
  asio::io_context io;
  EventQueue q(io.get_executor(), 2, 64);
  // A message queued before the wait makes it complete at once with no error, and the wait
  // consumes nothing: tryReceive still finds the message.
  EXPECT_TRUE(q.trySend("1"));
  std::vector<boost::system::error_code> results;
  q.asyncWait([&](boost::system::error_code ec) { results.push_back(ec); });
  io.run();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(q.tryReceive(), "1");
  EXPECT_EQ(q.tryReceive(), std::nullopt);

  // One reader: a second wait is refused while the first is pending.
  io.restart();
  // Only one wait may be pending: the second completes with already_started, while poll leaves the
  // first pending until a send completes it.
  q.asyncWait([&](boost::system::error_code ec) { results.push_back(ec); });
  q.asyncWait([&](boost::system::error_code ec) { results.push_back(ec); });
  io.poll();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], asio::error::already_started);
  EXPECT_TRUE(q.trySend("2"));
  io.restart();
  io.run();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[2]);
}

}  // namespace
}  // namespace zonewarden::mcp
