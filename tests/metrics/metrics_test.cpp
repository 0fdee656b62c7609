// Label values stay within fixed sets whatever the callers pass, and
// values read at a scrape join the recorded ones in one exposition.
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zonewarden::metrics {
namespace {

using std::chrono::milliseconds;

TEST(Metrics, LabelsAreFoldedIntoBoundedSets) {
  Metrics m;
  m.tools().bind({"dns.zones"});
  struct ToolCase {
    std::string_view tool, tier;
  };
  for (const auto& c : {ToolCase{"dns.zones", "admin"}, ToolCase{"made.up", "admin"},
                        ToolCase{"dns.zones", "(shared token)"}, ToolCase{"dns.zones", ""}}) {
    m.tools().record(c.tool, c.tier, ToolCalls::Outcome::success, milliseconds(3));
  }
  struct ApiCase {
    std::string_view method;
    long status;
  };
  for (const auto& c : {ApiCase{"GET", 200}, ApiCase{"PATCH", 429}, ApiCase{"PROPFIND", 200}, ApiCase{"GET", 0},
                        ApiCase{"GET", 42}, ApiCase{"GET", 600}}) {
    m.api().record(c.method, c.status, milliseconds(20));
  }
  m.http().answered(204);
  m.http().answered(0);  // never sent as such: the writers send 500 for it
  m.addSource([](Samples& s) {
    s.counter("zonewarden_test_total", "help", 1, {{"k", "a"}});
    s.counter("zonewarden_test_total", "help", 2, {{"k", "b"}});
  });

  const std::string text = m.render();
  for (std::string_view line : {
           R"(zonewarden_tool_calls_total{outcome="success",tier="admin",tool="dns.zones"} 1)",
           R"(zonewarden_tool_calls_total{outcome="success",tier="admin",tool="other"} 1)",
           R"(zonewarden_tool_calls_total{outcome="success",tier="none",tool="dns.zones"} 2)",
           R"(zonewarden_tool_call_duration_seconds_bucket{tool="dns.zones",le="0.0025"} 0)",
           R"(zonewarden_tool_call_duration_seconds_bucket{tool="dns.zones",le="0.005"} 3)",
           R"(zonewarden_cloudflare_requests_total{code="200",method="GET"} 1)",
           R"(zonewarden_cloudflare_requests_total{code="429",method="PATCH"} 1)",
           R"(zonewarden_cloudflare_requests_total{code="200",method="other"} 1)",
           R"(zonewarden_cloudflare_requests_total{code="none",method="GET"} 1)",
           R"(zonewarden_cloudflare_requests_total{code="other",method="GET"} 2)",
           R"(zonewarden_http_responses_total{code="2xx"} 1)",
           R"(zonewarden_http_responses_total{code="5xx"} 1)",
           "# TYPE zonewarden_test_total counter\nzonewarden_test_total{k=\"a\"} 1\nzonewarden_test_total{k=\"b\"} 2\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  for (std::string_view absent : {"made.up", "PROPFIND", "shared token", "\"42\"", "\"600\""}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

// Label children are created on first use by whichever thread gets there:
// threads racing for the same ones, and a scrape beside them, lose nothing.
TEST(Metrics, ConcurrentRecordingCountsEveryCall) {
  Metrics m;
  m.tools().bind({"ping", "dns.zones"});
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        m.tools().record(i % 2 ? "ping" : "dns.zones", "write", ToolCalls::Outcome::failure, milliseconds(1));
        m.api().record("GET", 200 + i % 3, milliseconds(1));
        m.http().opened(HttpCounts::Protocol::http2);
        m.http().closed(HttpCounts::Protocol::http2);
      }
    });
  }
  for (int i = 0; i < 20; ++i) (void)m.render();
  for (auto& t : threads) t.join();
  const std::string text = m.render();
  const int half = kThreads * kCalls / 2;
  for (const std::string& line : {
           R"(zonewarden_tool_calls_total{outcome="failure",tier="write",tool="ping"} )" + std::to_string(half),
           R"(zonewarden_tool_calls_total{outcome="failure",tier="write",tool="dns.zones"} )" + std::to_string(half),
           R"(zonewarden_cloudflare_request_duration_seconds_count{method="GET"} )" + std::to_string(2 * half),
           std::string(R"(zonewarden_http_connections{protocol="http2"} 0)"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace zonewarden::metrics
