// Open connections under pressure: the bound and whom it evicts, the short
// idle limit of connections without an admitted request, and what a flood
// leaves behind.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "http/router.hpp"
#include "http/running_server.hpp"

namespace zonewarden::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpClient;
using namespace test_support;

// /healthz answers anyone; /tool admits the caller, as the admission
// wrapper does after a valid token; /anon answers without admitting;
// /stream stays open until the client leaves.
Handler service() {
  Router r;
  r.handle("GET", "/healthz", text("ok"));
  r.handle("POST", "/tool", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    req.markAdmitted();
    w.write("done");
    co_return;
  });
  r.handle("GET", "/anon", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    textError(w, 401, "unauthorized");
    co_return;
  });
  r.handle("GET", "/stream", [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    w.write("open");
    if (co_await w.flush()) co_await req.waitDone();
  });
  return r.handler();
}

void expectAnswer(HttpClient& c, std::string_view method, std::string_view target, std::string_view body) {
  ASSERT_TRUE(c.send(method, target)) << target;
  auto res = c.readResponse();
  ASSERT_TRUE(res) << target << ": " << res.error().message();
  EXPECT_EQ(res->body, body) << target;
  EXPECT_NE(res->header("Connection"), "close") << target;
}

TEST(ConnectionBound, UnadmittedConnectionsIdleBriefly) {
  ServerOptions opts = untimed();
  opts.unadmittedIdleTimeout = 200ms;
  RunningServer s(service(), opts);
  auto agent = s.dial();
  expectAnswer(*agent, "POST", "/tool", "done");
  auto stranger = s.dial();  // starts idling after the agent
  ASSERT_TRUE(stranger->send("GET", "/anon"));
  ASSERT_EQ(stranger->readResponse()->status, 401);
  EXPECT_TRUE(stranger->closedByPeer());
  // The agent's connection, idle for longer, is still open and in use.
  expectAnswer(*agent, "POST", "/tool", "done");
}

// A flood of silent connections and of idle ones that never showed a
// token, far above the bound: each newcomer evicts the longest waiting
// stranger, so /healthz on fresh connections and an admitted agent on its
// kept-alive one are served throughout, and the memory the flood took is
// returned when it ends.
TEST(ConnectionBound, FloodAboveTheBoundKeepsServing) {
  ServerOptions opts = untimed();
  opts.maxConnections = 16;
  RunningServer s(service(), opts);
  auto agent = s.dial();
  expectAnswer(*agent, "POST", "/tool", "done");
  expectAnswer(*s.dial(), "GET", "/healthz", "ok");
  const auto rssBefore = residentKiB();

  std::vector<std::unique_ptr<HttpClient>> flood;
  for (int i = 0; i < 600; ++i) {
    flood.push_back(s.dial());
    ASSERT_TRUE(flood.back());
    if (i % 2 == 1) {
      ASSERT_TRUE(flood.back()->send("GET", "/anon"));
      ASSERT_EQ(flood.back()->readResponse()->status, 401);
    }
    if (i % 25 == 24) {
      expectAnswer(*s.dial(), "GET", "/healthz", "ok");
      expectAnswer(*agent, "POST", "/tool", "done");
    }
  }
  EXPECT_TRUE(waitForCount(s.server, opts.maxConnections));
  // Evicted oldest first: all but the newest few are closed.
  for (std::size_t i = 0; i + 2 * opts.maxConnections < flood.size(); ++i) {
    EXPECT_TRUE(flood[i]->closedByPeer()) << i;
  }
  flood.clear();
  expectAnswer(*agent, "POST", "/tool", "done");
  if (!kSanitized) {
    EXPECT_LE(residentKiB(), rssBefore + 4096) << "the flood kept memory";
  }
}

// A large header grows the connection's read buffer; an idle connection
// gives it back, so that a flood of them holds little.
TEST(ConnectionBound, IdleConnectionsGiveBackLargeHeaderBuffers) {
  if (kSanitized) GTEST_SKIP() << "the resident set says nothing under a sanitizer";
  RunningServer s(service(), untimed());
  expectAnswer(*s.dial(), "GET", "/healthz", "ok");
  const auto before = residentKiB();
  constexpr std::size_t kConnections = 300, kHeader = 30000;
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (std::size_t i = 0; i < kConnections; ++i) {
    idle.push_back(s.dial());
    ASSERT_TRUE(idle.back()->send("GET", "/anon", {{"X-Pad", std::string(kHeader, 'p')}}));
    ASSERT_EQ(idle.back()->readResponse()->status, 401);
  }
  // Kept, the buffers alone would take kConnections * kHeader (8.6 MiB).
  EXPECT_LE(residentKiB(), before + kConnections * kHeader / 1024 / 4);
}

// With every connection busy there is none to evict: a newcomer is closed
// at once, and served again once a busy one ends.
TEST(ConnectionBound, BusyServerClosesNewcomers) {
  std::mutex mu;
  std::vector<std::string> lines;
  core::setLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  ServerOptions opts = untimed();
  opts.maxConnections = 2;
  {
    RunningServer s(service(), opts);
    std::vector<std::unique_ptr<HttpClient>> streams;
    for (int i = 0; i < 2; ++i) {
      streams.push_back(s.dial());
      ASSERT_TRUE(streams.back()->send("GET", "/stream"));
      ASSERT_TRUE(streams.back()->readHead());
    }
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(s.dial()->closedByPeer());
    streams.front()->close();
    ASSERT_TRUE(waitForCount(s.server, 1));
    expectAnswer(*s.dial(), "GET", "/healthz", "ok");
  }
  core::setLogSink({});
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);  // once per episode, not per refusal
  EXPECT_NE(lines[0].find("http: 2 connections open and none idle"), std::string::npos) << lines[0];
}

// Without a bound of its own the server leaves the descriptor budget's
// reserve for files and its floor for outbound connections.
TEST(ConnectionBound, DerivedFromTheDescriptorBudget) {
  for (std::size_t limit : {400u, 1024u, 65536u}) {
    ServerOptions opts = untimed();
    opts.descriptors = core::DescriptorQuota::forLimit(limit);
    const auto& b = *opts.descriptors;
    {
      RunningServer s(text("ok"), opts);
      expectAnswer(*s.dial(), "GET", "/", "ok");
      // Room for files, and for a few dozen transfers whatever clients hold.
      EXPECT_GE(b.reserve(), std::min<std::size_t>(64, limit / 8)) << limit;
      EXPECT_LE(s.server.connectionBound(), limit - b.reserve() - std::min<std::size_t>(128, limit / 4)) << limit;
      EXPECT_GE(s.server.connectionBound(), std::min<std::size_t>(4096, limit / 2)) << limit;
    }
    EXPECT_EQ(b.inUse(), 0u) << limit;  // the connection gave its unit back
  }
}

// Connections and outbound transfers share one budget: with the outbound
// side holding all but two units, a newcomer takes the place of the
// stranger idling longest, and with both connections busy it is closed at
// once.
TEST(ConnectionBound, ConnectionsShareTheDescriptorBudget) {
  ServerOptions opts = untimed();
  opts.descriptors = std::make_shared<core::DescriptorQuota>(24, 4, 4);
  auto& budget = *opts.descriptors;
  ASSERT_TRUE(budget.tryTake(budget.shared() - 2));  // what transfer slots hold
  {
    RunningServer s(service(), opts);
    auto agent = s.dial();
    expectAnswer(*agent, "POST", "/tool", "done");
    auto stranger = s.dial();
    ASSERT_TRUE(stranger->send("GET", "/anon"));
    ASSERT_EQ(stranger->readResponse()->status, 401);
    auto newcomer = s.dial();
    expectAnswer(*newcomer, "GET", "/healthz", "ok");
    EXPECT_TRUE(stranger->closedByPeer());
    for (auto* c : {agent.get(), newcomer.get()}) {
      ASSERT_TRUE(c->send("GET", "/stream"));
      ASSERT_TRUE(c->readHead());
    }
    EXPECT_TRUE(s.dial()->closedByPeer());
  }
  EXPECT_EQ(budget.inUse(), budget.shared() - 2);
}

}  // namespace
}  // namespace zonewarden::http
