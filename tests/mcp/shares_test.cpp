// The bounds one agent meets through the real server: its share of the
// worker pool and of the request bodies held in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "http/body_budget.hpp"
#include "mcp/server.hpp"
#include "support/mcp_fixture.hpp"

namespace zonewarden::mcp {
namespace {

using test::RunningMcp;

constexpr std::string_view kVictimToken = "victim-token";
constexpr std::string_view kBlockCall = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"block"}})";

// Two agents: the fixture's admin:tester, and read:victim.
void twoAgents(Server& srv) {
  srv.IdentifyAgent = [](std::string_view token) -> std::optional<std::string> {
    if (token == RunningMcp::kToken) return std::string("admin:tester");
    if (token == kVictimToken) return std::string("read:victim");
    return std::nullopt;
  };
}

// One request of the victim on a fresh connection.
test::HttpResponse victimCall(RunningMcp& s, const test::HeaderList& headers, std::string_view body) {
  auto c = test::HttpClient::connect(s.addr, nullptr);
  if (!c) return {};
  (*c)->setDefaultHeader("Authorization", "Bearer " + std::string(kVictimToken));
  if (!(*c)->send("POST", "/mcp", headers, body)) return {};
  auto r = (*c)->readResponse();
  return r ? std::move(*r) : test::HttpResponse{};
}

// An agent past its share of calls waits in its own queue; another agent's
// call still starts at once, and every call is answered in the end.
TEST(CallShare, OneAgentsFloodDoesNotQueueAnother) {
  test::Gate gate;
  RunningMcp s([&](Server& srv) {
    twoAgents(srv);
    srv.MaxCallsPerAgent = 2;
    gate.install(srv);
  });
  const std::string sid = s.initialize();
  std::vector<std::future<test::HttpResponse>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, kBlockCall); }));
  }
  ASSERT_TRUE(test::eventually([&] { return gate.entered == 2; }));
  const auto init = victimCall(s, {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  ASSERT_EQ(init.status, 200);
  const std::string victimSid = init.header("Mcp-Session-Id");
  calls.push_back(std::async(std::launch::async, [&] { return victimCall(s, {{"Mcp-Session-Id", victimSid}}, kBlockCall); }));
  ASSERT_TRUE(test::eventually([&] { return gate.entered == 3; })) << "the victim's call waited behind the flood";
  gate.release();
  for (auto& f : calls) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"(\"done\")"), std::string::npos) << r.body;
  }
  EXPECT_EQ(gate.entered, 5);
}

bool ready(std::future<test::HttpResponse>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// Every wait has an end: past the agent's queue bound a call is refused at
// once, and a queued call is refused once it has waited the queue's time;
// another agent is served meanwhile.
TEST(CallShare, TheQueueHasABoundAndATimeLimit) {
  const std::string refused = R"(too many calls in flight for this agent; retry shortly)";
  struct Case {
    const char* name;
    std::size_t queued;
    std::chrono::milliseconds wait;
  };
  for (const Case c : {Case{"bound", 1, std::chrono::hours(1)}, Case{"time limit", 256, std::chrono::milliseconds(50)}}) {
    SCOPED_TRACE(c.name);
    test::Gate gate;
    RunningMcp s([&](Server& srv) {
      twoAgents(srv);
      srv.MaxCallsPerAgent = 1;
      srv.MaxQueuedCallsPerAgent = static_cast<std::int64_t>(c.queued);
      srv.QueueWait = c.wait;
      gate.install(srv);
    });
    const std::string sid = s.initialize();
    auto call = [&] { return s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, kBlockCall); };
    auto holder = std::async(std::launch::async, call);
    ASSERT_TRUE(test::eventually([&] { return gate.entered == 1; }));
    auto second = std::async(std::launch::async, call);
    auto third = std::async(std::launch::async, call);
    // Past the bound one of the two is refused at once; with room in the
    // queue both are, once they have waited.
    ASSERT_TRUE(test::eventually([&] { return ready(second) || ready(third); }));
    const auto init = victimCall(s, {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    ASSERT_EQ(init.status, 200);
    auto victim = std::async(std::launch::async, [&] {
      return victimCall(s, {{"Mcp-Session-Id", init.header("Mcp-Session-Id")}}, kBlockCall);
    });
    ASSERT_TRUE(test::eventually([&] { return gate.entered == 2; })) << "the other agent waited";
    if (c.queued == 256) {
      ASSERT_TRUE(test::eventually([&] { return ready(second) && ready(third); }));
    }
    gate.release();
    int refusals = 0;
    for (auto* f : {&second, &third}) {
      auto r = f->get();
      EXPECT_EQ(r.status, 200);
      refusals += r.body.find(refused) != std::string::npos;
    }
    EXPECT_EQ(refusals, c.queued == 1 ? 1 : 2);
    EXPECT_NE(holder.get().body.find("done"), std::string::npos);
    EXPECT_NE(victim.get().body.find("done"), std::string::npos);
  }
}

// One agent's requests in flight are bounded across its connections: past
// it a request is answered 503 at once, and another agent is served.
TEST(BusyConnections, PastTheAgentsBoundARequestIsRefusedAtOnce) {
  test::Gate gate;
  RunningMcp s([&](Server& srv) {
    twoAgents(srv);
    srv.MaxBusyPerAgent = 2;
    gate.install(srv);
  });
  const std::string sid = s.initialize();
  std::vector<std::future<test::HttpResponse>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, kBlockCall); }));
  }
  ASSERT_TRUE(test::eventually([&] { return gate.entered == 2; }));
  auto refused = s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  EXPECT_EQ(refused.body, "{\"error\":\"too many requests in flight for this agent; retry shortly\"}\n");
  EXPECT_EQ(victimCall(s, {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").status, 200);
  gate.release();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  // The places are given back.
  EXPECT_EQ(s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, R"({"jsonrpc":"2.0","id":5,"method":"ping"})").status,
            200);
}

// Past the identity's share or the whole budget of body bytes a request is
// refused before its body is read, and what a read body held goes back.
TEST(BodyBudget, RefusesPastEitherBoundBeforeReading) {
  struct Case {
    const char* name;
    std::int64_t perAgent, total;
    int status;
  } cases[] = {
      {"within both", 4096, 8192, 200},
      {"past the agent's share", 100, 8192, 503},
      {"past the whole budget", 4096, 100, 503},
  };
  const std::string list = R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"pad":")" +
                           std::string(200, 'x') + R"("}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    RunningMcp s([&](Server& srv) {
      srv.MaxBodyBytesPerAgent = c.perAgent;
      srv.MaxBodyBytesTotal = c.total;
    });
    // initialize's body is small enough for every case.
    const std::string sid = s.initialize();
    auto r = s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, list);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 503) {
      EXPECT_EQ(r.header("Retry-After"), "1");
      EXPECT_EQ(r.body, "{\"error\":\"request body budget reached; retry shortly\"}\n");
      EXPECT_TRUE(log.has("mcp: refusing a request body of admin:tester, the request body budget is spent"));
    }
    EXPECT_TRUE(test::eventually([&] { return s.server->bodyBudget().held() == 0; }));
  }
}

}  // namespace
}  // namespace zonewarden::mcp
