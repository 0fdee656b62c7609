#include "mcp/admission.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "mcp/server.hpp"
#include "mcp/transport_security.hpp"
#include "support/mcp_fixture.hpp"
#include "support/raw_tool.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"

namespace zonewarden::mcp {
namespace {

using namespace std::chrono_literals;
using test::HeaderList;
using test::RunningMcp;

constexpr std::string_view kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

// A server where "tok-alice" is admin:alice and "tok-carol" is read:carol,
// with a tool that answers what admission put in the context.
void twoAgents(Server& s) {
  s.IdentifyAgent = [](std::string_view token) -> std::optional<std::string> {
    if (token == "tok-alice") return std::string("admin:alice");
    if (token == "tok-carol") return std::string("read:carol");
    return std::nullopt;
  };
  (void)test::addRawTool(*s.Tools, "whoami", "context", [](const RequestContext& ctx, std::string_view) -> ToolResult {
    boost::json::object o;
    o["identity"] = ctx.identity;
    if (ctx.caller) {
      o["tokenFP"] = ctx.caller->TokenFP;
      o["remote"] = ctx.caller->RemoteAddr;
    }
    o["peer"] = peerString(ctx.peer ? &*ctx.peer : nullptr);
    return boost::json::value(std::move(o));
  });
}

HeaderList bearer(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

TEST(Admission, RefusalsPreflightsAndHealth) {
  RunningMcp s(twoAgents);
  const std::string kCorsHeaders =
      "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Mcp-Method, Mcp-Name, Last-Event-ID";
  struct Case {
    std::string name, method, path;
    HeaderList headers;
    int status;
    std::string body;  // "*" = not checked
    bool cors;
  };
  const Case cases[] = {
      {"health without token", "GET", "/healthz", {{"Authorization", ""}}, 200, R"({"status":"ok"})", false},
      {"health subpath needs a token", "GET", "/healthz/x", {{"Authorization", ""}}, 401,
       "{\"error\":\"unauthorized\"}\n", false},
      {"no token", "POST", "/mcp", {{"Authorization", ""}}, 401, "{\"error\":\"unauthorized\"}\n", false},
      {"unknown token", "POST", "/mcp", bearer("nope"), 401, "{\"error\":\"unauthorized\"}\n", false},
      {"other scheme", "POST", "/mcp", {{"Authorization", "Basic tok-alice"}}, 401, "*", false},
      {"scheme word alone", "POST", "/mcp", {{"Authorization", "Bearer"}}, 401, "*", false},
      {"404 still needs a token", "GET", "/nowhere", {{"Authorization", ""}}, 401, "*", false},
      {"lower-case scheme", "POST", "/mcp", {{"Authorization", "bearer tok-alice"}}, 200, "*", false},
      {"bare token and blanks", "POST", "/mcp", {{"Authorization", "  tok-alice \t"}}, 200, "*", false},
      {"blanks around the token", "POST", "/mcp", {{"Authorization", " BEARER   tok-alice "}}, 200, "*", false},
      {"preflight without origin", "OPTIONS", "/mcp", {{"Authorization", ""}}, 204, "", false},
      {"preflight loopback origin", "OPTIONS", "/mcp", {{"Authorization", ""}, {"Origin", "http://localhost:3000"}},
       204, "", true},
      {"preflight foreign origin", "OPTIONS", "/mcp", {{"Authorization", ""}, {"Origin", "https://evil.example"}},
       403, "", false},
      {"preflight look-alike origin", "OPTIONS", "/mcp",
       {{"Authorization", ""}, {"Origin", "http://127.0.0.1.evil.example"}}, 403, "", false},
      {"look-alike origin gets no CORS", "POST", "/mcp",
       {{"Authorization", "Bearer tok-alice"}, {"Origin", "http://[::1].evil.example"}}, 403, "*", false},
      {"401 to an accepted origin keeps CORS", "POST", "/mcp",
       {{"Authorization", ""}, {"Origin", "http://127.0.0.1:9"}}, 401, "*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.call(c.method, c.path, c.headers, c.method == "POST" ? kInit : std::string_view{});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("Vary"), "Origin");
    if (c.status == 401) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.header("WWW-Authenticate"), "");
    }
    if (c.cors) {
      EXPECT_FALSE(r.header("Access-Control-Allow-Origin").empty());
      EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
      EXPECT_EQ(r.header("Access-Control-Allow-Headers"), kCorsHeaders);
      EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Mcp-Session-Id, MCP-Protocol-Version");
      EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");
    } else {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
    }
  }
}

// The tool's answer as a JSON object.
boost::json::object whoami(RunningMcp& s, std::string_view token, const std::string& sid) {
  auto r = s.call("POST", "/mcp", {{"Authorization", "Bearer " + std::string(token)}, {"Mcp-Session-Id", sid}},
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = boost::json::parse(r.body);
  auto text = v.at("result").at("content").at(0).at("text").as_string();
  return boost::json::parse(text).as_object();
}

std::string initAs(RunningMcp& s, std::string_view token) {
  auto r = s.call("POST", "/mcp", bearer(token), kInit);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.header("Mcp-Session-Id");
}

TEST(Admission, ContextCarriesIdentityAndCaller) {
  RunningMcp s(twoAgents);
  std::string sid = initAs(s, "tok-alice");
  auto who = whoami(s, "tok-alice", sid);
  EXPECT_EQ(who.at("identity").as_string(), "admin:alice");
  EXPECT_EQ(who.at("remote").as_string(), "127.0.0.1");
  EXPECT_EQ(who.at("tokenFP").as_string(), core::crypto::hex(core::crypto::sha256("tok-alice")).substr(0, 12));
  EXPECT_EQ(who.at("peer").as_string(), "anonymous");
}

TEST(Admission, SessionsBelongToTheirAgent) {
  RunningMcp s(twoAgents);
  const std::string sid = initAs(s, "tok-alice");
  HeaderList asCarol = {{"Authorization", "Bearer tok-carol"}, {"Mcp-Session-Id", sid}};
  const std::string list = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";

  auto post = s.call("POST", "/mcp", asCarol, list);
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "{\"error\":\"unknown or expired session\"}\n");
  EXPECT_EQ(s.call("GET", "/mcp", asCarol).status, 404);
  EXPECT_EQ(s.call("DELETE", "/mcp", asCarol).status, 404);
  // Alice's session survived all of that.
  auto mine = s.call("POST", "/mcp", {{"Authorization", "Bearer tok-alice"}, {"Mcp-Session-Id", sid}}, list);
  EXPECT_EQ(mine.status, 200) << mine.body;

  // Legacy: Carol's post naming Alice's stream is answered but not queued there.
  auto stream = s.dial();
  ASSERT_TRUE(stream->send("GET", "/mcp/sse", bearer("tok-alice")));
  ASSERT_TRUE(stream->readHead());
  auto endpoint = stream->readChunk();
  ASSERT_TRUE(endpoint);
  auto at = endpoint->find("/mcp/message?sessionId=");
  ASSERT_NE(at, std::string::npos);
  std::string target = endpoint->substr(at, endpoint->find('\n', at) - at);
  auto foreign = s.call("POST", target, bearer("tok-carol"), R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  EXPECT_EQ(foreign.status, 200);
  auto own = s.call("POST", target, bearer("tok-alice"), R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
  EXPECT_EQ(own.status, 200);
  auto ev = stream->readChunk();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->find("\"id\":7"), std::string::npos) << *ev;
  EXPECT_NE(ev->find("\"id\":8"), std::string::npos) << *ev;
}

TEST(Admission, ClientCertificateRequiredWithoutTls) {
  test::TempDir dir;
  test::TestCa ca(dir.path(), "adm");
  RunningMcp s([&](Server& srv) {
    twoAgents(srv);
    srv.ClientCAFile = ca.caFile();
  });
  auto noCert = s.call("POST", "/mcp", bearer("tok-alice"), kInit);
  EXPECT_EQ(noCert.status, 401);
  EXPECT_EQ(noCert.body, "{\"error\":\"client certificate required\"}\n");
  // The token is examined first.
  auto noToken = s.call("POST", "/mcp", {{"Authorization", ""}}, kInit);
  EXPECT_EQ(noToken.body, "{\"error\":\"unauthorized\"}\n");
}

TEST(Admission, VerifiedClientCertificateBecomesThePeer) {
  test::TempDir dir;
  test::TestCa ca(dir.path(), "adm");
  auto client = ca.issueClient("agent", "agent-1");
  RunningMcp s([&](Server& srv) {
    twoAgents(srv);
    srv.TLSCertFile = ca.server().cert;
    srv.TLSKeyFile = ca.server().key;
    srv.ClientCAFile = ca.caFile();
  });
  test::ClientTls tls{ca.caFile(), client.cert, client.key};
  auto call = [&](std::string_view body, const HeaderList& h) {
    auto c = test::HttpClient::connect(s.addr, &tls);
    EXPECT_TRUE(c);
    EXPECT_TRUE((*c)->send("POST", "/mcp", h, body));
    auto r = (*c)->readResponse();
    EXPECT_TRUE(r);
    return *r;
  };
  auto init = call(kInit, bearer("tok-alice"));
  ASSERT_EQ(init.status, 200) << init.body;
  auto r = call(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})",
                {{"Authorization", "Bearer tok-alice"}, {"Mcp-Session-Id", init.header("Mcp-Session-Id")}});
  auto text = boost::json::parse(r.body).at("result").at("content").at(0).at("text").as_string();
  std::string peer(boost::json::parse(text).at("peer").as_string());
  EXPECT_EQ(peer.rfind("agent-1 (", 0), 0u) << peer;
  EXPECT_EQ(peer.size(), std::string("agent-1 (").size() + 12 + 1);
}

TEST(Admission, PeerSummaryOfACertificate) {
  test::TempDir dir;
  test::TestCa ca(dir.path(), "peer");
  auto cert = ca.issueClient("sans", "agent-2",
                             {"email:ops@example.test", "DNS:b.example", "URI:spiffe://fleet/agent", "IP:10.0.0.1",
                              "DNS:a.example"});
  auto pem = core::fs::openNoFollow(cert.cert);
  ASSERT_TRUE(pem);
  auto text = core::fs::readAll(pem->get());
  ASSERT_TRUE(text);
  auto ders = http::pemCertificates(*text);
  ASSERT_EQ(ders.size(), 1u);
  auto p = peerFromDER(ders[0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->CommonName, "agent-2");
  EXPECT_EQ(p->Issuer, "peer Test CA");
  EXPECT_EQ(p->Fingerprint, core::crypto::hex(core::crypto::sha256(ders[0])));
  EXPECT_EQ(p->Fingerprint.size(), 64u);
  EXPECT_FALSE(p->Serial.empty());
  EXPECT_NE(p->Serial.find_first_of("0123456789"), std::string::npos);
  EXPECT_EQ(p->SANs, (std::vector<std::string>{"b.example", "a.example", "spiffe://fleet/agent", "ops@example.test"}));
  EXPECT_EQ(p->toString(), "agent-2 (" + p->Fingerprint.substr(0, 12) + ")");
  EXPECT_FALSE(peerFromDER("not a certificate"));
}

TEST(Admission, SharedTokenRules) {
  auto s = NewServer("127.0.0.1:0", "", std::make_shared<Validator>(), nullptr);
  ASSERT_TRUE(s->Validator->SetToken("shared-tok"));
  EXPECT_EQ(admit(*s, "shared-tok"), std::optional<std::string>(""));  // no identification: shared token only
  EXPECT_FALSE(admit(*s, " "));
  s->IdentifyAgent = [](std::string_view t) -> std::optional<std::string> {
    if (t == "shared-tok") return std::string("write:both");
    if (t == "agent-tok") return std::string(" write:w ");
    if (t == "blank-tok") return std::string("  ");
    return std::nullopt;
  };
  EXPECT_FALSE(admit(*s, "shared-tok"));  // an agent's token may not also be the shared one
  EXPECT_EQ(admit(*s, " agent-tok "), std::optional<std::string>("write:w"));
  EXPECT_FALSE(admit(*s, "blank-tok"));
  EXPECT_FALSE(admit(*s, "other"));
  ASSERT_TRUE(s->Validator->SetToken("only-shared"));
  EXPECT_FALSE(admit(*s, "only-shared"));
  s->AcceptSharedToken = true;
  EXPECT_EQ(admit(*s, "only-shared"), std::optional<std::string>("(shared token)"));
}

}  // namespace
}  // namespace zonewarden::mcp

namespace zonewarden::mcp {
namespace {

// Regression: a route wired without admission in front used to find an
// empty context made up on the spot, and so minted and found sessions
// under the identity "" instead of refusing.
TEST(Admission, RoutesAreServedOnlyBehindAdmission) {
  // A route takes admission's context: a plain HTTP handler is no route,
  // and a table of routes becomes an HTTP handler only by authMiddleware.
  static_assert(!std::is_constructible_v<RouteHandler, http::Handler>);
  static_assert(!std::is_constructible_v<http::Handler, Routes>);

  auto s = NewServer("127.0.0.1:0", "", nullptr, nullptr);
  twoAgents(*s);
  std::mutex mu;
  int reached = 0;
  std::string seen;
  Routes routes;
  routes.handle("POST", "/x", [&](const RequestContext& ctx, http::Request&, http::ResponseWriter& w) {
    std::lock_guard lock(mu);
    ++reached;
    seen = ctx.identity;
    w.write("in");
    return []() -> boost::asio::awaitable<void> { co_return; }();
  });
  http::Router open;
  boost::asio::io_context io;
  http::Server httpSrv(io, authMiddleware(*s, std::move(routes), open.handler()));
  auto addr = httpSrv.listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  std::thread serving([&] { (void)httpSrv.serve(); });
  auto post = [&](const HeaderList& headers) {
    auto c = test::HttpClient::connect(*addr);
    EXPECT_TRUE(c);
    if (!c || !(*c)->send("POST", "/x", headers, "{}")) return 0;
    auto r = (*c)->readResponse();
    return r ? r->status : 0;
  };
  EXPECT_EQ(post({}), 401);
  EXPECT_EQ(post(bearer("tok-nobody")), 401);
  EXPECT_EQ(post(bearer("tok-carol")), 200);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(seen, "read:carol");
  }
  httpSrv.shutdown();
  serving.join();
}

}  // namespace
}  // namespace zonewarden::mcp
