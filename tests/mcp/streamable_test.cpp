/*
 * Drives the streamable HTTP transport on /mcp through a running server, checking each answer's
 * status, headers and body exactly. POST tests cover the order of checks, the inclusive body limit
 * and revision negotiation at initialize. They also cover Accept handling, refusals for capacity
 * and for a failing random source, and tools that block without holding the I/O threads. GET tests
 * cover the event stream's headers, keep-alive pings, one stream per session with its Retry-After,
 * and event ids shared across sessions. DELETE ends a session and its stream, and originOK is
 * checked directly against a table of Origin values.
 */
#include "mcp/streamable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "mcp/session.hpp"
#include "mcp/transport_checks.hpp"
#include "support/mcp_fixture.hpp"
#include "support/raw_tool.hpp"

namespace zonewarden::mcp {
namespace {

using namespace std::chrono_literals;
using test::HeaderList;
using test::RunningMcp;

// A tools/list request with id 3, served once a session header is added.
constexpr std::string_view kList = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";

// Transport-level refusals are a bare error object ending in a newline.
std::string jsonErr(std::string_view msg) { return R"({"error":")" + std::string(msg) + "\"}\n"; }
// These JSON-RPC errors carry no id member.
std::string rpcError(int code, std::string_view msg) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(msg) +
         "\"}}\n";
}

// Rows without a session header still get the body-level answers, so those checks run first.
// Bodies that are not requests, a notification or a client's response, are accepted with 202 and
// no body.
TEST(StreamPost, FailureTable) {
  RunningMcp s;
  const std::string sid = s.initialize();
  ASSERT_EQ(sid.size(), 37u);
  // One byte past kMaxBodyBytes, which the expected message puts at 1048576.
  const std::string big(kMaxBodyBytes + 1, ' ');
  struct Case {
    const char* name;
    HeaderList headers;
    std::string body;
    int status;
    std::string wantBody;
  } cases[] = {
      {"foreign origin", {{"Origin", "https://evil.example"}}, std::string(kList), 403, jsonErr("origin not allowed")},
      {"accept html", {{"Accept", "text/html"}}, std::string(kList), 406,
       jsonErr("Accept must allow application/json or text/event-stream")},
      // The body checks come before the session header is looked at.
      {"one byte over", {}, big, 413, rpcError(-32600, "request body exceeds 1048576 bytes")},
      {"batch", {{"Mcp-Session-Id", sid}}, " \t\r\n[{}]", 200,
       rpcError(-32600, "JSON-RPC batching is not supported (removed in MCP revision 2025-06-18)")},
      {"not json", {{"Mcp-Session-Id", sid}}, "hello", 200, rpcError(-32700, "invalid json")},
      {"empty object", {{"Mcp-Session-Id", sid}}, "{}", 200, rpcError(-32600, "message has neither method nor id")},
      {"initialize null id", {}, R"({"jsonrpc":"2.0","id":null,"method":"initialize"})", 200,
       rpcError(-32600, "initialize requires an id (it is a request, not a notification)")},
      {"no session header", {}, std::string(kList), 400, jsonErr("Mcp-Session-Id header required")},
      {"unknown session", {{"Mcp-Session-Id", "sess-nope"}}, std::string(kList), 404,
       jsonErr("unknown or expired session")},
      {"unsupported revision", {{"Mcp-Session-Id", sid}, {"MCP-Protocol-Version", "2026-01-01"}},
       std::string(kList), 400, jsonErr("unsupported MCP-Protocol-Version: 2026-01-01")},
      {"notification", {{"Mcp-Session-Id", sid}}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202,
       ""},
      {"client response", {{"Mcp-Session-Id", sid}}, R"({"jsonrpc":"2.0","id":5,"result":{}})", 202, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.call("POST", "/mcp", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.wantBody);
    // Bodyless 202 answers are not checked for a content type.
    if (!c.wantBody.empty()) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // Only answers that carry the dispatcher's response name the revision.
    EXPECT_EQ(r.header("MCP-Protocol-Version"), "");
    EXPECT_EQ(r.header("Mcp-Session-Id"), "");
  }
  // The refused initialize created nothing: only the first session exists.
  EXPECT_EQ(s.server->SessionCount(), 1);
}

TEST(StreamPost, BodyOfExactlyTheLimitIsServed) {
  RunningMcp s;
  const std::string sid = s.initialize();
  std::string body(kList);
  // Padding with spaces keeps the JSON valid at exactly kMaxBodyBytes; the limit is inclusive,
  // unlike the one-byte-over row.
  body.resize(kMaxBodyBytes, ' ');
  auto r = s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, body);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("tools":[])"), std::string::npos) << r.body;
}

// A supported revision is echoed in the header and in the result. An unknown date, the stateless
// revision, a non-string or no value at all each get 2025-11-25.
TEST(StreamPost, InitializeNegotiatesTheRevision) {
  RunningMcp s;
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {
      {R"(,"params":{"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"(,"params":{"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"(,"params":{"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"(,"params":{"protocolVersion":"1999-01-01"})", "2025-11-25"},
      // A stateless revision asked for in initialize gets the session era.
      {R"(,"params":{"protocolVersion":"2026-07-28"})", "2025-11-25"},
      {R"(,"params":{"protocolVersion":7})", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // A session header of another session is ignored: initialize always mints.
    auto r = s.call("POST", "/mcp", {{"Mcp-Session-Id", "sess-other"}, {"MCP-Protocol-Version", "bogus"}},
                    R"({"jsonrpc":"2.0","id":"a","method":"initialize")" + c.params + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string sid = r.header("Mcp-Session-Id");
    EXPECT_EQ(sid.size(), 37u);
    EXPECT_TRUE(sid.starts_with("sess-"));
    EXPECT_EQ(r.header("MCP-Protocol-Version"), c.want);
    EXPECT_NE(r.body.find(R"("id":"a")"), std::string::npos);
    EXPECT_NE(r.body.find(R"("protocolVersion":")" + c.want + "\""), std::string::npos) << r.body;

    // Later requests keep the session's revision whatever supported value
    // they name, and pass without naming one.
    for (const char* asked : {"", "2024-11-05", "2025-06-18"}) {
      HeaderList h = {{"Mcp-Session-Id", sid}};
      if (*asked != '\0') h.emplace_back("MCP-Protocol-Version", asked);
      auto q = s.call("POST", "/mcp", h, kList);
      EXPECT_EQ(q.status, 200);
      EXPECT_EQ(q.header("MCP-Protocol-Version"), c.want);
      // Only initialize hands out a session id; later answers carry none.
      EXPECT_EQ(q.header("Mcp-Session-Id"), "");
    }
  }
}

// Any Accept that allows JSON, event-stream alone included, gets a plain JSON answer, not a
// stream.
TEST(StreamPost, AcceptVariantsThatAreServed) {
  RunningMcp s;
  const std::string sid = s.initialize();
  for (const char* accept : {"", "text/event-stream", "application/json, text/event-stream", "*/*"}) {
    SCOPED_TRACE(accept);
    HeaderList h = {{"Mcp-Session-Id", sid}};
    if (*accept != '\0') h.emplace_back("Accept", accept);
    auto r = s.call("POST", "/mcp", h, kList);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.ends_with("}\n"));
  }
}

// With a cap of one, a second initialize gets 503 with a five-second Retry-After, and the refusal
// is logged with the cap.
TEST(StreamPost, CapacityRefusalCarriesRetryAfter) {
  test::LogCapture log;
  RunningMcp s([](Server& srv) { srv.MaxSessions = 1; });
  s.initialize();
  auto r = s.call("POST", "/mcp", {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Retry-After"), "5");
  EXPECT_EQ(r.body, jsonErr("session capacity reached; retry shortly"));
  EXPECT_TRUE(log.has("mcp: refusing initialize, session cap 1 reached"));
}

// A failed random source ends initialize with 500 and no session id, leaving the table empty.
TEST(StreamPost, RandomSourceFailureCreatesNoSession) {
  test::LogCapture log;
  RunningMcp s([](Server& srv) {
    srv.sessions().randomSource = [](std::size_t) -> core::Result<std::string> { return core::fail("entropy gone"); };
  });
  auto r = s.call("POST", "/mcp", {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Mcp-Session-Id"), "");
  EXPECT_EQ(s.server->SessionCount(), 0);
  EXPECT_TRUE(log.has("entropy gone"));
}

// A tool that blocks must not hold an I/O thread: with more calls blocked
// than the server has I/O threads, other requests are still answered.
TEST(StreamPost, BlockingToolsDoNotStallOtherRequests) {
  // mu, cv and release hold every tool call until the test lets them go; entered counts the calls
  // that reached the tool.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  RunningMcp s([&](Server& srv) {
    (void)test::addRawTool(*srv.Tools, "block", "blocks", [&](std::string_view) -> ToolResult {
      ++entered;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return boost::json::value("done");
    });
  });
  const std::string sid = s.initialize();
  std::vector<std::future<test::HttpResponse>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}},
                    R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"block"}})");
    }));
  }
  // Four calls are inside the tool at once, and health and tools/list below must still be
  // answered.
  ASSERT_TRUE(test::eventually([&] { return entered == 4; }));
  auto health = s.call("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  auto list = s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, kList);
  EXPECT_EQ(list.status, 200);
  {
    // release is set under mu, so a tool thread cannot test the predicate between the store and
    // the notify and then sleep without waking.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& f : calls) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    // The tool's text sits inside a JSON string, so the quotes around done are escaped.
    EXPECT_NE(r.body.find(R"(\"done\")"), std::string::npos) << r.body;
  }
}

TEST(StreamGet, FailureTable) {
  // Naming one allowed origin makes any other Origin a 403.
  RunningMcp s([](Server& srv) { srv.AllowedOrigins = {"https://app.example"}; });
  const std::string sid = s.initialize();
  struct Case {
    const char* name;
    HeaderList headers;
    int status;
    std::string wantBody;
  } cases[] = {
      {"foreign origin", {{"Origin", "https://evil.example"}, {"Mcp-Session-Id", sid}}, 403,
       jsonErr("origin not allowed")},
      {"accept json only", {{"Accept", "application/json"}, {"Mcp-Session-Id", sid}}, 406,
       jsonErr("Accept must include text/event-stream")},
      {"no session header", {}, 400, jsonErr("Mcp-Session-Id header required")},
      {"unknown session", {{"Mcp-Session-Id", "sess-nope"}}, 404, jsonErr("unknown or expired session")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.call("GET", "/mcp", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.wantBody);
  }
  // HTTP/1.0 cannot carry a piecewise answer.
  auto c = s.dial();
  ASSERT_TRUE(c->sendRaw("GET /mcp HTTP/1.0\r\nHost: x\r\nAuthorization: Bearer fixture-token\r\nMcp-Session-Id: " + sid + "\r\n\r\n"));
  auto r = c->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, jsonErr("streaming unsupported"));
}

TEST(StreamGet, StreamsKeepAlivesAndRefusesASecondStream) {
  RunningMcp s([](Server& srv) { srv.KeepAlive = 100ms; });
  const std::string sid = s.initialize();
  auto first = s.dial();
  ASSERT_TRUE(first->send("GET", "/mcp", {{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}}));
  auto head = first->readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->header("X-Accel-Buffering"), "no");
  // The first chunk after the head is a keep-alive ping, an SSE comment sent within the 100 ms
  // interval.
  auto ping = first->readChunk();
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, ": ping\n\n");

  // Keep-alive 100 ms rounds down to 0 whole seconds: Retry-After is 11.
  auto second = s.call("GET", "/mcp", {{"Mcp-Session-Id", sid}});
  // 409 refuses a second stream while the first is open; the session itself stays usable.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.header("Retry-After"), "11");
  EXPECT_EQ(second.body, jsonErr("a stream is already open for this session; retry shortly"));

  // Once the first stream is gone, a new one may open.
  first->close();
  // Closing the first stream is noticed asynchronously, so each attempt dials a new connection
  // until one gets 200.
  int status = 0;
  std::unique_ptr<test::HttpClient> next;
  EXPECT_TRUE(test::eventually([&] {
    next = s.dial();
    if (!next->send("GET", "/mcp", {{"Mcp-Session-Id", sid}})) return false;
    auto h = next->readHead();
    status = h ? h->status : 0;
    return status == 200;
  }));
  // The session survives its streams.
  EXPECT_EQ(s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, kList).status, 200);
}

TEST(StreamGet, RetryAfterUnderDefaultKeepAlive) {
  RunningMcp s;
  const std::string sid = s.initialize();
  auto first = s.dial();
  ASSERT_TRUE(first->send("GET", "/mcp", {{"Mcp-Session-Id", sid}}));
  ASSERT_TRUE(first->readHead());
  auto second = s.call("GET", "/mcp", {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(second.status, 409);
  // With the default 15 s keep-alive, Retry-After is 15 + 11 = 26, as 100 ms gave 0 + 11 above.
  EXPECT_EQ(second.header("Retry-After"), "26");
}

// Pushes alternate between two sessions, and ids 1 to 4 come out in push order across both, so one
// counter serves all sessions.
TEST(StreamGet, EventIdsGrowAcrossSessions) {
  RunningMcp s;
  std::vector<std::string> ids = {s.initialize(), s.initialize()};
  std::vector<std::unique_ptr<test::HttpClient>> streams;
  for (const auto& id : ids) {
    streams.push_back(s.dial());
    ASSERT_TRUE(streams.back()->send("GET", "/mcp", {{"Mcp-Session-Id", id}}));
    ASSERT_TRUE(streams.back()->readHead());
  }
  // Nothing in the service queues on a streamable session; the test does.
  int want = 1;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto session = s.server->sessions().lookupStreamSession(ids[i]);
      ASSERT_TRUE(session);
      ASSERT_TRUE(session->push(R"({"n":)" + std::to_string(want) + "}"));
      auto chunk = streams[i]->readChunk();
      ASSERT_TRUE(chunk);
      // Each event is one chunk: an id line, an event line, the data line, then a blank line.
      EXPECT_EQ(*chunk, "id: " + std::to_string(want) + "\nevent: message\ndata: {\"n\":" + std::to_string(want) +
                            "}\n\n");
      ++want;
    }
  }
}

// DELETE refuses a foreign origin, a missing header and an unknown session like the other methods.
// On a live session it answers 204 and ends the open stream with a final empty chunk.
TEST(StreamDelete, FailureTableAndEndingTheStream) {
  RunningMcp s;
  const std::string sid = s.initialize();
  EXPECT_EQ(s.call("DELETE", "/mcp", {{"Origin", "http://evil.example"}, {"Mcp-Session-Id", sid}}).status, 403);
  auto none = s.call("DELETE", "/mcp");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, jsonErr("Mcp-Session-Id header required"));
  EXPECT_EQ(s.call("DELETE", "/mcp", {{"Mcp-Session-Id", "sess-nope"}}).status, 404);

  auto stream = s.dial();
  ASSERT_TRUE(stream->send("GET", "/mcp", {{"Mcp-Session-Id", sid}}));
  ASSERT_TRUE(stream->readHead());
  auto del = s.call("DELETE", "/mcp", {{"Mcp-Session-Id", sid}});
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // The open stream ends with the last chunk.
  auto end = stream->readChunk();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");
  auto after = s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}}, kList);
  // The session is gone, so POST now meets the unknown-session 404.
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, jsonErr("unknown or expired session"));
}

// A legacy session minted directly is invisible to /mcp: DELETE and POST both answer 404, and the
// legacy lookup still finds it.
TEST(StreamDelete, LegacySessionIsNotTouched) {
  RunningMcp s;
  auto legacy = s.server->sessions().mintCapped("2024-11-05", true, "test", "admin:tester");
  ASSERT_TRUE(legacy && *legacy);
  const std::string id = (*legacy)->id;
  EXPECT_EQ(s.call("DELETE", "/mcp", {{"Mcp-Session-Id", id}}).status, 404);
  EXPECT_EQ(s.call("POST", "/mcp", {{"Mcp-Session-Id", id}}, kList).status, 404);
  EXPECT_TRUE(s.server->sessions().lookupLegacySession(id));
}

// An empty origin leaves the header out, the case of a request without Origin.
http::Request withOrigin(std::string_view origin) {
  http::Request r;
  if (!origin.empty()) r.headers.set("Origin", origin);
  return r;
}

TEST(OriginOK, Table) {
  auto s = NewServer("127.0.0.1:0", "", nullptr, nullptr);
  struct Case {
    std::vector<std::string> allowed;
    const char* origin;
    bool ok;
  } cases[] = {
      {{}, "", true},
      {{}, "http://localhost:3000", true},
      {{}, "https://LOCALHOST", true},
      {{}, "chrome-extension://127.0.0.1:9", true},
      {{}, "http://[::1]:8080", true},
      {{}, "http://127.0.0.2", false},
      {{}, "https://evil.example", false},
      {{}, "http://localhost.evil.example", false},
      // look-alikes: an address literal followed by more name is a name
      {{}, "http://127.0.0.1.evil.example", false},
      {{}, "http://127.0.0.1evil.example", false},
      {{}, "http://[::1].evil.example", false},
      {{}, "http://[::1]evil.example:80", false},
      {{}, "http://127.0.0.1@evil.example", false},
      {{}, "http://localhost@evil.example", false},
      {{}, "http://evil.example#@127.0.0.1", false},
      {{}, "http://localhost\\@evil.example", false},
      {{}, "http://localhost:80.evil.example", false},
      {{}, "http://127.0.0.1/.evil.example", true},
      {{}, "null", false},
      {{}, "http://%zz", false},
      {{"HTTPS://App.Example"}, "https://app.example", true},
      {{"https://app.example"}, "https://app.example:8443", false},
      {{"*"}, "https://anything.example", true},
      {{"http://%zz"}, "http://%ZZ", true},
      {{"https://app.example"}, "http://localhost", true},
  };
  // Hosts that only begin with a loopback name are refused: a userinfo before @, a backslash, a
  // fragment, or more name after an address or port. A path after a loopback host passes. With a
  // list, entries match case-insensitively but the port must match, and * allows any origin. An
  // unparseable entry still matches its own text in another case, and loopback passes regardless
  // of the list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // One server serves every row, so AllowedOrigins is reset each time.
    s->AllowedOrigins = c.allowed;
    EXPECT_EQ(originOK(*s, withOrigin(c.origin)), c.ok);
  }
}

}  // namespace
}  // namespace zonewarden::mcp
