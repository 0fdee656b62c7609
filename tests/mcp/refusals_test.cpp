// Every refusal at a limit is counted once, under that limit's name, in
// zonewarden_refusals_total.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "core/limits.hpp"
#include "mcp/server.hpp"
#include "metrics/metrics.hpp"
#include "support/mcp_fixture.hpp"

namespace zonewarden::mcp::counted_refusals {
namespace {

using test::RunningMcp;

constexpr std::string_view kBlockCall = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"block"}})";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":4,"method":"ping"})";

// The value of zonewarden_refusals_total{limit=...} in `text`; -1 when absent.
double refusals(const std::string& text, std::string_view limit) {
  const std::string key = "zonewarden_refusals_total{limit=\"" + std::string(limit) + "\"} ";
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
}

TEST(Refusals, EachIsCountedUnderItsLimit) {
  struct Case {
    core::Limit limit;
    std::function<void(Server&)> configure;
    // Provokes one refusal; returns the refused answer's status.
    std::function<int(RunningMcp&, test::Gate&)> refuse;
  };
  const std::string bigList = R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"pad":")" +
                              std::string(200, 'x') + R"("}})";
  const Case cases[] = {
      {core::Limit::sessions, [](Server& s) { s.MaxSessions = 1; },
       [](RunningMcp& m, test::Gate&) {
         m.initialize();
         return m.call("POST", "/mcp", {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").status;
       }},
      {core::Limit::sessionsPerAgent, [](Server& s) { s.MaxSessionsPerAgent = 1; },
       [](RunningMcp& m, test::Gate&) {
         m.initialize();
         return m.call("POST", "/mcp", {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").status;
       }},
      {core::Limit::bodyBytes, [](Server& s) { s.MaxBodyBytesPerAgent = 100; },
       [&](RunningMcp& m, test::Gate&) {
         return m.call("POST", "/mcp", {{"Mcp-Session-Id", m.initialize()}}, bigList).status;
       }},
      {core::Limit::busyPerAgent, [](Server& s) { s.MaxBusyPerAgent = 1; },
       [](RunningMcp& m, test::Gate& gate) {
         const std::string sid = m.initialize();
         auto held = std::async(std::launch::async,
                                [&] { return m.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, kBlockCall); });
         EXPECT_TRUE(test::eventually([&] { return gate.entered == 1; }));
         const int status = m.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, kPing).status;
         gate.release();
         held.get();
         return status;
       }},
      // The queue has room, but no call waits past a millisecond: the
      // second call is refused once it has waited behind the first.
      {core::Limit::queuedCallsPerAgent,
       [](Server& s) {
         s.MaxCallsPerAgent = 1;
         s.QueueWait = std::chrono::milliseconds(1);
       },
       [](RunningMcp& m, test::Gate& gate) {
         const std::string sid = m.initialize();
         auto held = std::async(std::launch::async,
                                [&] { return m.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, kBlockCall); });
         EXPECT_TRUE(test::eventually([&] { return gate.entered == 1; }));
         auto r = m.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, kBlockCall);
         EXPECT_NE(r.body.find(core::limits::kQueuedCallsRefused), std::string::npos) << r.body;
         gate.release();
         held.get();
         return r.status;
       }},
  };
  for (const auto& c : cases) {
    const auto& row = core::limitInfo(c.limit);
    SCOPED_TRACE(std::string(row.name));
    test::Gate gate;
    RunningMcp s([&](Server& srv) {
      srv.Metrics = std::make_shared<metrics::Metrics>();
      gate.install(srv);
      c.configure(srv);
    });
    const int status = c.refuse(s, gate);
    EXPECT_EQ(status, c.limit == core::Limit::queuedCallsPerAgent ? 200 : 503);
    const std::string text = s.server->Metrics->render();
    for (const auto& other : core::kLimits) {
      EXPECT_EQ(refusals(text, other.name), other.limit == c.limit ? 1 : 0) << other.name;
    }
  }
}

}  // namespace
}  // namespace zonewarden::mcp::counted_refusals
