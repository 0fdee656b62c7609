#include "mcp/listen.hpp"
#include "mcp/server.hpp"

#include <gtest/gtest.h>

#include "mcp/session.hpp"

namespace zonewarden::mcp {
namespace {

TEST(NewServer, DerivesPaths) {
  struct Case {
    std::string path, wantPath, wantStream, wantMessage;
  };
  for (const auto& c : std::vector<Case>{
           {"", "/mcp/sse", "/mcp", "/mcp/message"},
           {"/mcp/sse", "/mcp/sse", "/mcp", "/mcp/message"},
           {"/api/sse", "/api/sse", "/api", "/api/message"},
           {"/sse", "/sse", "/mcp", "/message"},
           {"/rpc", "/rpc", "/mcp", "/rpc/message"},
       }) {
    SCOPED_TRACE(c.path);
    auto s = NewServer("127.0.0.1:0", c.path, nullptr, nullptr);
    EXPECT_EQ(s->Path, c.wantPath);
    EXPECT_EQ(s->StreamPath, c.wantStream);
    EXPECT_EQ(s->messagePath(), c.wantMessage);
  }
}

TEST(NewServer, Defaults) {
  auto s = NewServer("127.0.0.1:8080", "", nullptr, nullptr);
  EXPECT_EQ(s->Addr, "127.0.0.1:8080");
  ASSERT_NE(s->Tools, nullptr);
  EXPECT_TRUE(s->Tools->List().empty());
  EXPECT_EQ(s->ServerInfo, (std::map<std::string, std::string>{{"name", "quorvane-mcp"}, {"version", "0.1.0"}}));
  EXPECT_EQ(s->Validator, nullptr);
  EXPECT_FALSE(s->IdentifyAgent);
  EXPECT_EQ(s->Audit, nullptr);
  EXPECT_EQ(s->MaxSessions, 0);
  EXPECT_EQ(s->SessionTTL.count(), 0);
  EXPECT_EQ(s->SessionCount(), 0);
  EXPECT_EQ(s->BoundAddr(), "");

  auto reg = std::make_shared<Registry>();
  EXPECT_EQ(NewServer("", "", nullptr, reg)->Tools, reg);
}

TEST(Server, StreamEnabledWhenPathsDiffer) {
  auto s = NewServer("", "", nullptr, nullptr);
  EXPECT_TRUE(s->StreamEnabled());
  s->StreamPath = s->Path;
  EXPECT_FALSE(s->StreamEnabled());
  // An empty StreamPath takes the default, which for "/mcp" is "/mcp" itself.
  s->Path = "/mcp";
  s->StreamPath = "";
  EXPECT_FALSE(s->StreamEnabled());
  s->Path = "/x/sse";
  EXPECT_TRUE(s->StreamEnabled());
  s->listener().fillStreamPath();
  EXPECT_EQ(s->StreamPath, "/x");
}

TEST(Server, ShutdownStopsServingAndRefusesLaterListeners) {
  auto s = NewServer("", "", nullptr, nullptr);
  int stops = 0;
  ASSERT_TRUE(s->listener().attachListener("127.0.0.1:41234", [&] { ++stops; }));
  EXPECT_EQ(s->BoundAddr(), "127.0.0.1:41234");
  EXPECT_FALSE(s->listener().closed());
  ASSERT_TRUE(s->Shutdown());
  ASSERT_TRUE(s->Shutdown());
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(s->listener().closed());
  EXPECT_FALSE(s->listener().attachListener("127.0.0.1:1", [&] { ++stops; }));
}

// Drain counts the requests being served: it shuts down when the last one
// leaves, refuses new ones and new sessions, and ends the sessions at once.
TEST(Server, DrainWaitsForRequestsInFlight) {
  auto s = NewServer("", "", nullptr, nullptr);
  int stops = 0, closes = 0;
  ASSERT_TRUE(s->listener().attachListener("127.0.0.1:41234", [&] { ++stops; }, [&] { ++closes; }));
  auto session = s->sessions().mintCapped("2025-06-18", false, "initialize", "admin:a");
  ASSERT_TRUE(session && *session);
  ASSERT_TRUE(s->listener().enterRequest());
  ASSERT_TRUE(s->listener().enterRequest());

  s->Drain(std::chrono::hours(1));
  EXPECT_TRUE(s->listener().draining());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE((*session)->isDone());
  EXPECT_EQ(s->SessionCount(), 0);
  EXPECT_FALSE(s->listener().enterRequest());
  auto late = s->sessions().mintCapped("2025-06-18", false, "initialize", "admin:a");
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, nullptr);

  s->listener().leaveRequest();
  EXPECT_EQ(stops, 0);
  s->listener().leaveRequest();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(s->listener().closed());
  s->Drain(std::chrono::hours(1));
  EXPECT_EQ(stops, 1);

  // Before serving, a drain is a shutdown: the listener that comes later is refused.
  auto early = NewServer("", "", nullptr, nullptr);
  early->Drain(std::chrono::hours(1));
  EXPECT_TRUE(early->listener().closed());
  EXPECT_FALSE(early->listener().attachListener("127.0.0.1:1", [&] { ++stops; }));
}

}  // namespace
}  // namespace zonewarden::mcp
