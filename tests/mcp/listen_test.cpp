#include "mcp/listen.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/net.hpp"
#include "support/mcp_fixture.hpp"
#include "support/raw_tool.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"

namespace zonewarden::mcp {
namespace {

using namespace std::chrono_literals;
using test::RunningMcp;

std::string errText(const core::Status& st) { return st ? "" : st.error().message(); }

TEST(ValidateMuxPath, Rules) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"", ""},
      {"/mcp", ""},
      {"/a/b.c/..d", ""},
      {"mcp", R"(mcp: streamPath "mcp" must begin with /)"},
      {"/m cp", R"(mcp: streamPath "/m cp" must not contain whitespace)"},
      {"/m\tcp", R"(mcp: streamPath "/m\tcp" must not contain whitespace)"},
      {"/mcp/{id}", R"(mcp: streamPath "/mcp/{id}" must not contain wildcard braces)"},
      {"/", R"(mcp: streamPath must not be "/")"},
      {"/mcp/", R"(mcp: streamPath "/mcp/" must not end in / (it would match every subpath))"},
      {"/a//b", R"(mcp: streamPath "/a//b" is not a clean path (e.g. contains // or .))"},
      {"/a/./b", R"(mcp: streamPath "/a/./b" is not a clean path (e.g. contains // or .))"},
      {"/a/..", R"(mcp: streamPath "/a/.." is not a clean path (e.g. contains // or .))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(errText(validateMuxPath("streamPath", c.value)), c.want);
  }
}

TEST(ValidateStreamPath, CollisionsInOrder) {
  struct Case {
    const char* path;
    const char* streamPath;
    const char* want;
  } cases[] = {
      {"/mcp/sse", "/mcp", ""},
      {"/mcp", "/mcp", ""},  // the streamable endpoint off, not an error
      {"/mcp/sse", "", ""},
      {"/mcp/sse", "/mcp/message", R"(mcp: streamPath "/mcp/message" collides with the legacy message endpoint)"},
      {"/mcp/sse", "/healthz", R"(mcp: streamPath "/healthz" collides with the health endpoint)"},
      {"/healthz", "/mcp", R"(mcp: path "/healthz" collides with the health endpoint)"},
      // streamPath is checked before path.
      {"bad", "/x/", R"(mcp: streamPath "/x/" must not end in / (it would match every subpath))"},
      {"bad", "/mcp", R"(mcp: path "bad" must begin with /)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.streamPath);
    auto s = NewServer("127.0.0.1:0", c.path, nullptr, nullptr);
    s->StreamPath = c.streamPath;
    EXPECT_EQ(errText(validateStreamPath(*s)), c.want);
  }
}

TEST(ListenAndServe, RefusesBeforeOpeningASocket) {
  struct Case {
    const char* addr;
    const char* path;
    const char* streamPath;
    const char* wantPrefix;
  } cases[] = {
      {"127.0.0.1:0", "/mcp/sse", "/mcp/message", "mcp: streamPath \"/mcp/message\" collides"},
      {"8080", "/mcp/sse", "/mcp", "mcp: cannot parse listen address \"8080\": "},
      {"0.0.0.0:0", "/mcp/sse", "/mcp", "mcp: refusing to listen on 0.0.0.0:0 without TLS."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto s = NewServer(c.addr, c.path, nullptr, nullptr);
    s->StreamPath = c.streamPath;
    auto st = s->ListenAndServe();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.wantPrefix)) << st.error().message();
    EXPECT_EQ(s->BoundAddr(), "");
  }
  // An address already in use is the socket's error.
  RunningMcp busy;
  auto s = NewServer(busy.addr, "", nullptr, nullptr);
  EXPECT_FALSE(s->ListenAndServe());
}

TEST(ListenAndServe, HealthAndRouting) {
  test::LogCapture log;
  RunningMcp s;
  // The real port, in the bound address and in the log line.
  auto hp = core::net::splitHostPort(s.addr);
  ASSERT_TRUE(hp);
  EXPECT_NE(hp->port, "0");
  // The address is recorded just before the line is logged.
  EXPECT_TRUE(test::eventually([&] {
    return log.has("mcp: listening on " + s.addr + " [http] (streamable=/mcp, legacy-sse=/mcp/sse, protocol=2025-11-25)");
  }));

  auto h = s.call("GET", "/healthz", {{"Authorization", "Bearer whatever"}});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Type"), "application/json");
  EXPECT_EQ(h.body, R"({"status":"ok"})");
  EXPECT_EQ(s.call("GET", "/healthz/").status, 404);
  EXPECT_EQ(s.call("GET", "/mcp/sse/x").status, 404);
  EXPECT_EQ(s.call("PUT", "/mcp").status, 405);
  EXPECT_EQ(s.call("DELETE", "/mcp/message").status, 405);
  EXPECT_EQ(s.call("POST", "/healthz").status, 405);
}

TEST(ListenAndServe, StreamableDisabledWhenPathsCollide) {
  test::LogCapture log;
  RunningMcp s([](Server& srv) {
    srv.Path = "/mcp";
    srv.StreamPath = "/mcp";
  });
  EXPECT_TRUE(log.has(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path=\"/mcp\" collides with the streamable endpoint, so only the "
      "deprecated 2024-11-05 transport is served. Set mcp.path to \"/mcp/sse\" (or any /sse path) to enable it."));
  EXPECT_TRUE(test::eventually([&] { return log.has("(streamable=DISABLED, legacy-sse=/mcp, protocol=2025-11-25)"); }));
  EXPECT_EQ(s.call("DELETE", "/mcp").status, 405);
  // POST /mcp is the legacy message handler: {} is dispatched, not refused.
  auto post = s.call("POST", "/mcp", {}, "{}");
  EXPECT_NE(post.body.find("unknown method: "), std::string::npos) << post.body;
  EXPECT_EQ(s.call("POST", "/mcp/message", {}, "{}").status, 200);
  auto c = s.dial();
  ASSERT_TRUE(c->send("GET", "/mcp"));
  ASSERT_TRUE(c->readHead());
  auto ev = c->readChunk();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->starts_with("event: endpoint\ndata: /mcp/message?sessionId=sess-")) << *ev;
}

TEST(ListenAndServe, ShutdownEndsServingWithOpenStreams) {
  RunningMcp s([](Server& srv) { srv.KeepAlive = 10min; });
  const std::string sid = s.initialize();
  auto stream = s.dial();
  ASSERT_TRUE(stream->send("GET", "/mcp", {{"Mcp-Session-Id", sid}}));
  ASSERT_TRUE(stream->readHead());
  auto legacy = s.dial();
  ASSERT_TRUE(legacy->send("GET", "/mcp/sse"));
  ASSERT_TRUE(legacy->readHead());
  auto done = std::async(std::launch::async, [&] { s.stop(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(s.finished());
  EXPECT_TRUE(s.result) << s.result.error().message();
  EXPECT_TRUE(stream->closedByPeer());
}

TEST(ListenAndServe, ReturnsAtOnceAfterShutdown) {
  auto s = NewServer("127.0.0.1:0", "", nullptr, nullptr);
  ASSERT_TRUE(s->Shutdown());
  EXPECT_TRUE(s->ListenAndServe());
  EXPECT_EQ(s->BoundAddr(), "");
}

// A tool whose calls wait until released or cancelled, and answer which.
class HoldTool {
 public:
  auto handler() {
    return [this](const RequestContext& ctx, std::string_view) -> ToolResult {
      auto wake = ctx.cancel.onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      started_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || ctx.cancel.cancelled(); });
      return boost::json::value{{"cancelled", ctx.cancel.cancelled()}};
    };
  }
  bool waitStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool released_ = false;
};

// A running server with the hold tool and one call of it in flight.
struct HeldCall {
  explicit HeldCall(RunningMcp& s) {
    const std::string sid = s.initialize();
    caller = s.dial();
    EXPECT_TRUE(caller->send("POST", "/mcp", {{"Mcp-Session-Id", sid}},
                             R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"hold"}})"));
  }
  std::unique_ptr<test::HttpClient> caller;
};

void addHold(Server& srv, HoldTool& hold) { ASSERT_TRUE(test::addRawTool(*srv.Tools, "hold", "", hold.handler())); }

// The graceful stop: new connections and new requests are refused and
// streams end at once, but a call already running is neither cancelled nor
// cut off: it finishes, is answered, and only then does serving end.
TEST(Drain, LetsRunningCallsFinishAndEndsStreams) {
  HoldTool hold;
  RunningMcp s([&](Server& srv) { addHold(srv, hold); });
  auto stream = s.dial();
  ASSERT_TRUE(stream->send("GET", "/mcp/sse"));
  ASSERT_TRUE(stream->readHead());
  ASSERT_TRUE(stream->readChunk());
  auto idle = s.dial();
  ASSERT_TRUE(idle->send("GET", "/healthz"));
  ASSERT_EQ(idle->readResponse()->status, 200);
  HeldCall call(s);
  ASSERT_TRUE(hold.waitStarted());

  s.server->Drain(10min);
  EXPECT_EQ(s.server->SessionCount(), 0);
  auto last = stream->readChunk();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "");  // the stream's end
  ASSERT_TRUE(idle->send("GET", "/healthz"));
  auto refused = idle->readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("Retry-After"), "5");
  EXPECT_EQ(refused->body, "{\"error\":\"shutting down; retry shortly\"}\n");
  EXPECT_TRUE(test::eventually([&] { return !test::HttpClient::connect(s.addr); }));
  EXPECT_FALSE(s.finished());

  hold.release();
  auto answer = call.caller->readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find(R"(\"cancelled\":false)"), std::string::npos) << answer->body;
  EXPECT_TRUE(test::eventually([&] { return s.finished(); }));
  EXPECT_TRUE(s.result);
  EXPECT_TRUE(idle->closedByPeer());
}

TEST(Drain, CancelsWhatOutlivesTheGrace) {
  test::LogCapture log;
  HoldTool hold;
  RunningMcp s([&](Server& srv) { addHold(srv, hold); });
  HeldCall call(s);
  ASSERT_TRUE(hold.waitStarted());
  s.server->Drain(50ms);
  auto answer = call.caller->readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find(R"(\"cancelled\":true)"), std::string::npos) << answer->body;
  EXPECT_TRUE(test::eventually([&] { return s.finished(); }));
  EXPECT_TRUE(log.has("mcp: 1 request(s) still running after 50ms; cancelling them"));
}

struct TlsFiles {
  test::TempDir dir;
  test::TestCa ca{dir.path()};
};

TEST(ListenAndServe, ServesHttps) {
  TlsFiles f;
  test::LogCapture log;
  RunningMcp s([&](Server& srv) {
    srv.TLSCertFile = f.ca.server().cert;
    srv.TLSKeyFile = f.ca.server().key;
  });
  EXPECT_TRUE(test::eventually([&] { return log.has("[https]"); }));
  test::ClientTls tls{f.ca.caFile()};
  auto c = s.dial(&tls);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("POST", "/mcp", {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  auto r = c->readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Mcp-Session-Id").size(), 37u);
}

TEST(ListenAndServe, RequiresClientCertificatesFromTheAuthority) {
  TlsFiles f;
  test::TestCa other(f.dir.path(), "other");
  auto good = f.ca.issueClient("agent", "agent-1");
  auto stranger = other.issueClient("stranger", "stranger");
  RunningMcp s([&](Server& srv) {
    srv.TLSCertFile = f.ca.server().cert;
    srv.TLSKeyFile = f.ca.server().key;
    srv.ClientCAFile = f.ca.caFile();
  });
  auto healthz = [&](const test::ClientTls& tls) {
    auto c = test::HttpClient::connect(s.addr, &tls);
    if (!c) return 0;  // the handshake failed
    if (!(*c)->send("GET", "/healthz")) return 0;
    auto r = (*c)->readResponse(3000ms);
    return r ? r->status : 0;
  };
  EXPECT_EQ(healthz({f.ca.caFile(), good.cert, good.key}), 200);
  EXPECT_EQ(healthz({f.ca.caFile()}), 0);
  EXPECT_EQ(healthz({f.ca.caFile(), stranger.cert, stranger.key}), 0);
}

TEST(ListenAndServe, LoneCertificateOrKeyOnLoopback) {
  TlsFiles f;
  // A lone certificate passes the address check, then its key fails to load.
  auto certOnly = NewServer("127.0.0.1:0", "", nullptr, nullptr);
  certOnly->TLSCertFile = f.ca.server().cert;
  EXPECT_FALSE(certOnly->ListenAndServe());
  EXPECT_NE(certOnly->BoundAddr(), "");
  // ... and with a client CA file the TLS settings refuse first.
  auto withCA = NewServer("127.0.0.1:0", "", nullptr, nullptr);
  withCA->TLSCertFile = f.ca.server().cert;
  withCA->ClientCAFile = f.ca.caFile();
  auto st = withCA->ListenAndServe();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("mcp: clientCAFile is set but tlsCert/tlsKey are not.\n"));

  // A lone key is ignored: plain HTTP.
  RunningMcp keyOnly([&](Server& srv) { srv.TLSKeyFile = f.ca.server().key; });
  EXPECT_EQ(keyOnly.call("GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace zonewarden::mcp
