// A served application taken apart with a call running and streams open:
// the order of its shutdown and destruction is what the sanitizer build
// checks here.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_fixture.hpp"
#include "auth/agents/registry.hpp"
#include "core/crypto.hpp"
#include "mcp/server.hpp"
#include "support/http_client.hpp"
#include "support/mcp_fixture.hpp"
#include "support/raw_tool.hpp"

namespace zonewarden::app {
namespace {

using namespace std::chrono_literals;

// A tool call that waits until its request is cancelled.
struct Held {
  // Guards entered, and is the lock that cv waits on in both run and waitEntered.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;

  // Sets entered and wakes waitEntered, then blocks until the request is cancelled.
  mcp::ToolResult run(const mcp::RequestContext& ctx) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The callback takes mu before notifying, so a cancellation cannot slip in between the
    // predicate check and the wait and be missed. The handle is kept in scope for the whole wait.
    auto wake = ctx.cancel.onCancel([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    cv.wait(lock, [&] { return ctx.cancel.cancelled(); });
    // The distinctive text lets the test find, in the response body, that the call ended through
    // cancellation.
    return boost::json::value("cancelled");
  }
  bool waitEntered() {
    std::unique_lock lock(mu);
    // The wait is bounded, so a server that never reaches the tool fails the test instead of
    // hanging it.
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
};

TEST(Lifetime, ServedAppGoesWithACallRunningAndStreamsOpen) {
  test::TempDir dir;
  dir.mkdir("state");
  config::Config cfg = testConfig(dir);
  runtime::State st = runtime::Defaults();
  auto gates = std::make_shared<identity::Gates>();
  gates->Admin = std::make_shared<auth::agents::TierRegistry>(std::make_shared<const auth::agents::Registry>(
      std::vector<std::string>{"alice"}, std::vector<core::crypto::Digest>{core::crypto::sha256("tok-alice")}));
  auto made = New(&cfg, &st, gates);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<App> a = std::move(*made);
  Held held;
  ASSERT_TRUE(test::addRawTool(*a->Server->Tools, "hold", "", [&](const mcp::RequestContext& ctx, std::string_view) {
    return held.run(ctx);
  }));

  core::Status served;
  // The result is written on the serving thread and read only after join.
  std::thread serving([&] { served = a->Server->ListenAndServe(); });
  (void)test::eventually([&] { return !a->Server->BoundAddr().empty(); });
  const std::string addr = a->Server->BoundAddr();
  ASSERT_FALSE(addr.empty());
  // Every connection carries the admin token that the gates accept.
  auto dial = [&] {
    auto c = test::HttpClient::connect(addr);
    EXPECT_TRUE(c);
    (*c)->setDefaultHeader("Authorization", "Bearer tok-alice");
    return std::move(*c);
  };

  auto init = dial();
  ASSERT_TRUE(init->send("POST", "/mcp", {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  auto initialized = init->readResponse();
  ASSERT_TRUE(initialized && initialized->status == 200);
  // The stream and the held call both use this session.
  const std::string sid = initialized->header("Mcp-Session-Id");
  auto stream = dial();
  // Opens the session's stream and the legacy SSE stream; reading only the heads keeps both
  // connections open.
  ASSERT_TRUE(stream->send("GET", "/mcp", {{"Mcp-Session-Id", sid}}));
  ASSERT_TRUE(stream->readHead());
  auto legacy = dial();
  ASSERT_TRUE(legacy->send("GET", "/mcp/sse"));
  ASSERT_TRUE(legacy->readHead());
  auto call = dial();
  ASSERT_TRUE(call->send("POST", "/mcp", {{"Mcp-Session-Id", sid}},
                         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hold"}})"));
  // Shutdown must meet a call that is already running, not one that is still queued.
  ASSERT_TRUE(held.waitEntered());

  // Shutdown, join and destruction happen in this order. held is still alive when the App goes,
  // because the tool lambda refers to it.
  ASSERT_TRUE(a->Server->Shutdown());
  serving.join();
  EXPECT_TRUE(served) << served.error().message();
  a.reset();
  // The running call was answered; every connection was closed.
  auto answered = call->readResponse();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status, 200);
  EXPECT_NE(answered->body.find("cancelled"), std::string::npos) << answered->body;
  EXPECT_TRUE(stream->closedByPeer());
  EXPECT_TRUE(legacy->closedByPeer());
  EXPECT_TRUE(call->closedByPeer());
}

}  // namespace
}  // namespace zonewarden::app
