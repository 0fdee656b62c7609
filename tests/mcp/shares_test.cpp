// The bounds one agent meets through the real server: its share of the
// worker pool and of the request bodies held in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "http/byte_budget.hpp"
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

// A tool whose calls wait until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void install(Server& srv) {
    (void)srv.Tools->Register("block", "blocks", "", [this](std::string_view) -> ToolResult {
      ++entered;
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return open; });
      return boost::json::value("done");
    });
  }
};

// An agent past its share of calls waits in its own queue; another agent's
// call still starts at once, and every call is answered in the end.
TEST(CallShare, OneAgentsFloodDoesNotQueueAnother) {
  Gate gate;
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
