#include "mcp/legacy_sse.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <string>

#include "mcp/session.hpp"
#include "mcp/transport_checks.hpp"
#include "mcp/streamable.hpp"
#include "support/mcp_fixture.hpp"
#include "support/raw_tool.hpp"

namespace zonewarden::mcp {
namespace {

using test::kList;
using test::kListAnswer;

using namespace std::chrono_literals;
using test::RunningMcp;

// An open legacy stream and the endpoint its first event named.
struct LegacyStream {
  std::unique_ptr<test::HttpClient> client;
  std::string endpoint;  // "/mcp/message?sessionId=sess-..."
  std::string id;
};

LegacyStream openStream(RunningMcp& s) {
  LegacyStream out;
  out.client = s.dial();
  EXPECT_TRUE(out.client->send("GET", "/mcp/sse"));
  auto head = out.client->readHead();
  EXPECT_TRUE(head);
  if (!head) return out;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->header("X-Accel-Buffering"), "no");
  auto first = out.client->readChunk();
  EXPECT_TRUE(first);
  if (!first) return out;
  const std::string prefix = "event: endpoint\ndata: ";
  EXPECT_TRUE(first->starts_with(prefix) && first->ends_with("\n\n")) << *first;
  out.endpoint = first->substr(prefix.size(), first->size() - prefix.size() - 2);
  out.id = out.endpoint.substr(out.endpoint.find('=') + 1);
  return out;
}

TEST(LegacySSE, EndpointEventThenResponsesOnTheStream) {
  RunningMcp s;
  auto st = openStream(s);
  EXPECT_TRUE(st.endpoint.starts_with("/mcp/message?sessionId=sess-"));
  EXPECT_EQ(st.id.size(), 37u);
  // Both message paths deliver to the stream as well as in the reply.
  for (std::string path : {st.endpoint, "/mcp/sse?sessionId=" + st.id}) {
    SCOPED_TRACE(path);
    auto r = s.call("POST", path, {}, kList);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, std::string(kListAnswer) + "\n");
    auto ev = st.client->readChunk();
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, "event: message\ndata: " + std::string(kListAnswer) + "\n\n");
  }
}

TEST(LegacySSE, MessagesWithoutALiveLegacySessionQueueNothing) {
  RunningMcp s;
  auto st = openStream(s);
  const std::string streamable = s.initialize();
  for (std::string path : {std::string("/mcp/message"), "/mcp/message?sessionId=" + streamable,
                           std::string("/mcp/message?sessionId=sess-gone")}) {
    SCOPED_TRACE(path);
    auto r = s.call("POST", path, {}, kList);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(kListAnswer) + "\n");
  }
  EXPECT_EQ(s.server->sessions().lookupStreamSession(streamable)->events.size(), 0u);
  // The next event on the legacy stream is the marker, not one of those.
  auto r = s.call("POST", st.endpoint, {}, R"({"jsonrpc":"2.0","id":"marker","method":"ping"})");
  EXPECT_EQ(r.status, 200);
  auto ev = st.client->readChunk();
  ASSERT_TRUE(ev);
  EXPECT_NE(ev->find(R"("id":"marker")"), std::string::npos) << *ev;
}

// {"jsonrpc":"2.0"} on the stream, the answer to notifications/initialized,
// once stopped the official clients reading it. Answers without an id are
// still written in the POST's reply but never reach the stream.
TEST(LegacySSE, AnswersToNotificationsStayOffTheStream) {
  RunningMcp s;
  auto st = openStream(s);
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"initialized","id":null})", R"({"jsonrpc":"2.0","id":null})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: notifications/cancelled"}})"},
      {"{}", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: "}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = s.call("POST", st.endpoint, {}, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
  }
  EXPECT_EQ(s.server->sessions().lookupLegacySession(st.id)->events.size(), 0u);
  // A request with an id still gets its copy, and it is the stream's next event.
  auto r = s.call("POST", st.endpoint, {}, kList);
  EXPECT_EQ(r.status, 200);
  auto ev = st.client->readChunk();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, "event: message\ndata: " + std::string(kListAnswer) + "\n\n");
}

TEST(LegacySSE, MessageAnswers) {
  RunningMcp s;
  struct Case {
    const char* name;
    test::HeaderList headers;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"foreign origin", {{"Origin", "https://evil.example"}}, std::string(kList), 403,
       "{\"error\":\"origin not allowed\"}\n"},
      // No checks of the streamable endpoint here: {} is dispatched.
      {"empty object", {}, "{}", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"unknown method: \"}}\n"},
      {"array", {}, "[]", 200, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n"},
      // Cut at the limit, the body no longer decodes.
      {"over the limit", {}, R"({"jsonrpc":"2.0","id":3,"method":")" + std::string(kMaxBodyBytes, 'a') + "\"}", 200,
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n"},
      {"notification", {}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 200, "{\"jsonrpc\":\"2.0\"}\n"},
      {"accept ignored", {{"Accept", "text/html"}, {"Mcp-Session-Id", "x"}}, R"({"id":1,"method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.call("POST", "/mcp/message", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  auto get = s.call("GET", "/mcp/sse", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(get.status, 403);
}

TEST(LegacySSE, FullQueueDropsWithoutHoldingThePost) {
  RunningMcp s;
  // A legacy session whose stream never reads: nothing drains its queue.
  auto minted = s.server->sessions().mintCapped(kLegacyRevision, true, "test", "admin:tester");
  ASSERT_TRUE(minted && *minted);
  auto session = *minted;
  for (int i = 0; i < 34; ++i) {
    auto r = s.call("POST", "/mcp/message?sessionId=" + session->id, {},
                    R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})");
    ASSERT_EQ(r.status, 200);
  }
  EXPECT_EQ(session->events.size(), Session::kQueueSize);
  auto last = session->events.tryReceive();
  for (std::optional<std::string> m; (m = session->events.tryReceive());) last = m;
  EXPECT_NE(last->find(R"("id":31)"), std::string::npos) << *last;
}

// Twenty such streams fed 1 MiB answers once held 755 MiB: the queue of a
// stream that never reads is bounded by bytes as well as by count.
TEST(LegacySSE, NonReadingStreamHoldsAtMostTheByteBound) {
  RunningMcp s([](Server& srv) {
    ASSERT_TRUE(test::addRawTool(*srv.Tools, "big", "", [](std::string_view) -> ToolResult {
      return boost::json::value(std::string(1 << 20, 'x'));
    }));
  });
  auto minted = s.server->sessions().mintCapped(kLegacyRevision, true, "test", "admin:tester");
  ASSERT_TRUE(minted && *minted);
  auto session = *minted;
  std::size_t answer = 0;
  for (int i = 0; i < 6; ++i) {
    auto r = s.call("POST", "/mcp/message?sessionId=" + session->id, {},
                    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"big"}})");
    ASSERT_EQ(r.status, 200);
    answer = r.body.size() - 1;  // without its line feed
  }
  ASSERT_GT(answer, std::size_t(1) << 20);
  EXPECT_EQ(session->events.size(), Session::kQueueBytes / answer);
  EXPECT_LE(session->events.bytes(), Session::kQueueBytes);
}

TEST(LegacySSE, SessionEndsWithItsStream) {
  RunningMcp s([](Server& srv) { srv.KeepAlive = 50ms; });
  auto st = openStream(s);
  EXPECT_TRUE(s.server->sessions().lookupLegacySession(st.id));
  auto ping = st.client->readChunk();
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, ": ping\n\n");
  st.client->close();
  EXPECT_TRUE(test::eventually([&] { return s.server->SessionCount() == 0; }));
  auto r = s.call("POST", st.endpoint, {}, kList);
  EXPECT_EQ(r.status, 200);
}

TEST(LegacySSE, CapacityAndStreamingRefusals) {
  RunningMcp s([](Server& srv) { srv.MaxSessions = 1; });
  s.initialize();
  auto r = s.call("GET", "/mcp/sse");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Retry-After"), "5");
  EXPECT_EQ(r.body, "{\"error\":\"session capacity reached; retry shortly\"}\n");

  auto c = s.dial();
  ASSERT_TRUE(c->sendRaw("GET /mcp/sse HTTP/1.0\r\nHost: x\r\nAuthorization: Bearer fixture-token\r\n\r\n"));
  auto old = c->readResponse();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 500);
  EXPECT_EQ(old->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(old->body, "streaming unsupported\n");
}

// A read-tier token once filled the whole table with streams and kept every
// admin out. Its share is refused like the full table; others still get in,
// and the table's own cap still holds.
TEST(LegacySSE, OneAgentFillingItsShareLeavesOthersIn) {
  RunningMcp s([](Server& srv) {
    srv.MaxSessions = 4;
    srv.MaxSessionsPerAgent = 2;
    srv.IdentifyAgent = [](std::string_view token) -> std::optional<std::string> {
      if (token == RunningMcp::kToken) return std::string("admin:tester");
      if (token == "read-token") return std::string("read:carol");
      return std::nullopt;
    };
  });
  const test::HeaderList asReader{{"Authorization", "Bearer read-token"}};
  std::vector<std::unique_ptr<test::HttpClient>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(s.dial());
    ASSERT_TRUE(streams.back()->send("GET", "/mcp/sse", asReader));
    auto head = streams.back()->readHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    ASSERT_TRUE(streams.back()->readChunk());  // the endpoint event: the session exists
  }
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  for (auto [method, path, body] : {std::tuple{"GET", "/mcp/sse", std::string()}, {"POST", "/mcp", init}}) {
    SCOPED_TRACE(path);
    auto r = s.call(method, path, asReader, body);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), "5");
    EXPECT_EQ(r.body, "{\"error\":\"session capacity reached; retry shortly\"}\n");
  }
  s.initialize();
  s.initialize();
  auto full = s.call("POST", "/mcp", {}, init);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.header("Retry-After"), "5");
}

}  // namespace
}  // namespace zonewarden::mcp
