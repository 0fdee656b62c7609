#include "mcp/call_shares.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zonewarden::mcp {
namespace {

namespace asio = boost::asio;

// Calls that take slots and keep them until the test lets them go.
struct Calls {
  Calls(std::size_t total, std::size_t perAgent, std::size_t queued = 256) : shares(total, perAgent, queued) {}

  // Starts a call `name` of `agent`; it takes its slot when ioc runs.
  void start(const std::string& agent, const std::string& name, core::CancelToken cancel = {}) {
    asio::co_spawn(
        ioc,
        [this, agent, name, cancel]() -> asio::awaitable<void> {
          auto slot = co_await shares.acquire(agent, cancel);
          if (!slot) {
            (slot.error() == CallShares::Denied::cancelled ? cancelled : refused).push_back(name);
            co_return;
          }
          granted.push_back(name);
          held.emplace(name, std::move(*slot));
        },
        asio::detached);
    poll();
  }
  void finish(const std::string& name) {
    held.erase(name);
    poll();
  }
  // Runs what is ready (an io_context that ran out of work needs a restart).
  void poll() {
    ioc.restart();
    ioc.poll();
  }

  asio::io_context ioc;
  CallShares shares;
  std::vector<std::string> granted, cancelled, refused;
  std::map<std::string, std::optional<CallShares::Grant>> held;
};

// A flooding agent's calls queue behind each other, not in front of another
// agent's: freed slots go to the agents in turn, and each agent's calls in
// the order they came.
TEST(CallShares, AgentsAreServedInTurnAndEachInOrder) {
  Calls c(3, 2);
  for (auto n : {"a1", "a2", "a3", "a4", "a5"}) c.start("flood", n);
  EXPECT_EQ(c.granted, (std::vector<std::string>{"a1", "a2"}));  // its share, not the whole pool
  c.start("victim", "b1");
  EXPECT_EQ(c.granted.back(), "b1");  // a free slot, though the flood waits
  c.start("victim", "b2");
  c.start("victim", "b3");
  EXPECT_EQ(c.shares.stats().running, 3u);
  EXPECT_EQ(c.shares.stats().queued, 5u);
  c.finish("a1");  // the flood queued first
  c.finish("b1");  // then the victim's turn
  c.finish("a3");
  c.finish("b2");
  EXPECT_EQ(c.granted, (std::vector<std::string>{"a1", "a2", "b1", "a3", "b2", "a4", "b3"}));
  EXPECT_EQ(c.shares.stats("victim").running, 1u);
  EXPECT_EQ(c.shares.stats("flood").queued, 1u);
  for (auto n : {"a2", "a4", "b3"}) c.finish(n);
  c.finish("a5");
  EXPECT_EQ(c.shares.stats().running, 0u);
  EXPECT_EQ(c.shares.stats().queued, 0u);
}

// A call whose request ends while it waits leaves the queue without a slot,
// and the calls behind it move up; one cancelled before it asks waits not.
TEST(CallShares, CancelledCallsLeaveTheQueue) {
  Calls c(1, 1);
  core::CancelSource gone, early;
  early.cancel();
  c.start("a", "first");
  c.start("a", "leaves", gone.token());
  c.start("a", "next");
  c.start("a", "never", early.token());
  EXPECT_EQ(c.cancelled, (std::vector<std::string>{"never"}));
  EXPECT_EQ(c.shares.stats().queued, 2u);
  gone.cancel();
  c.poll();
  EXPECT_EQ(c.cancelled, (std::vector<std::string>{"never", "leaves"}));
  EXPECT_EQ(c.shares.stats().queued, 1u);
  c.finish("first");
  EXPECT_EQ(c.granted, (std::vector<std::string>{"first", "next"}));
  c.finish("next");
  EXPECT_EQ(c.shares.stats().running, 0u);
}

// An agent with nothing running is served at once, however many agents
// flood: the last sixteenth of the slots is kept for such agents.
TEST(CallShares, AnIdleAgentIsServedAtOnceWhileOthersFlood) {
  Calls c(32, 16);
  for (int i = 0; i < 20; ++i) c.start("flood1", "f1-" + std::to_string(i));
  for (int i = 0; i < 20; ++i) c.start("flood2", "f2-" + std::to_string(i));
  EXPECT_EQ(c.shares.stats().running, 30u);  // 32 less the two kept
  c.start("quiet", "q1");
  c.start("calm", "c1");
  EXPECT_EQ(c.shares.stats().running, 32u);
  EXPECT_EQ(c.granted.back(), "c1");
  EXPECT_EQ(c.shares.stats("quiet").running, 1u);
  // The flood gets slots back only below its cap of 30 running in all.
  c.finish("q1");
  c.finish("f1-0");
  EXPECT_EQ(c.shares.stats().running, 30u);
  EXPECT_EQ(c.granted.back(), "c1");
  c.finish("c1");
  EXPECT_EQ(c.granted.back(), "f1-16");
}

// Past an agent's queue bound a call is refused at once; the others wait.
TEST(CallShares, TheQueueOfAnAgentIsBounded) {
  Calls c(1, 1, 2);
  for (auto n : {"a1", "a2", "a3", "a4"}) c.start("a", n);
  EXPECT_EQ(c.granted, (std::vector<std::string>{"a1"}));
  EXPECT_EQ(c.refused, (std::vector<std::string>{"a4"}));
  EXPECT_EQ(c.shares.stats().queued, 2u);
  c.finish("a1");
  c.finish("a2");
  EXPECT_EQ(c.granted, (std::vector<std::string>{"a1", "a2", "a3"}));
}

}  // namespace
}  // namespace zonewarden::mcp
