// The executable with "listen.client_ca" set: every connection must present
// a certificate that the operator's authorities verify, over HTTP/1.1, over
// HTTP/2 and on a resumed TLS session, and the bearer token still decides
// who the caller is.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "serve_process.hpp"
#include "support/h2_client.hpp"
#include "support/test_ca.hpp"

namespace zonewarden {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

TEST(ClientCertificates, RequiredOfEveryConnectionWhenConfigured) {
  const std::string bin = test::serviceBinary();
  ASSERT_FALSE(bin.empty()) << "ZW_BINARY not set";
  test::Installation inst(bin);
  inst.dir.mkdir("pki", 0755);
  test::TestCa ca(inst.dir.path("pki"), "ops");
  test::TestCa other(inst.dir.path("pki"), "other");
  const auto agent = ca.issueClient("agent", "agent-1");
  const auto stranger = other.issueClient("stranger", "stranger");

  std::string cfg = inst.dir.read(inst.config);
  const std::string plain = R"("listen":{"mcp_http":"127.0.0.1:0"})";
  ASSERT_NE(cfg.find(plain), std::string::npos);
  cfg.replace(cfg.find(plain), plain.size(),
              R"("listen":{"mcp_http":"127.0.0.1:0","tls_cert":")" + ca.server().cert + R"(","tls_key":")" +
                  ca.server().key + R"(","client_ca":")" + ca.caFile() + R"("})");
  const std::string path = inst.dir.writeFile("tls.json", cfg, 0600);
  test::ServeProcess p(bin, path, inst.dir.path("serve.out"));
  ASSERT_FALSE(p.addr.empty());
  ASSERT_NE(p.log().find("[https]"), std::string::npos) << p.log();

  // One POST on a fresh HTTP/1.1 connection; status 0 when the handshake or
  // the exchange failed.
  auto post = [&](const test::ClientTls& tls, std::string_view token, std::string_view body,
                  const std::string& sid = "") -> test::HttpResponse {
    auto c = test::HttpClient::connect(p.addr, &tls);
    if (!c) return {};
    std::vector<std::pair<std::string, std::string>> h{{"Authorization", "Bearer " + std::string(token)}};
    if (!sid.empty()) h.emplace_back("Mcp-Session-Id", sid);
    if (!(*c)->send("POST", "/mcp", h, body)) return {};
    auto r = (*c)->readResponse(5000ms);
    return r ? *r : test::HttpResponse{};
  };

  const test::ClientTls none{ca.caFile()};
  const test::ClientTls foreign{ca.caFile(), stranger.cert, stranger.key};
  const test::ClientTls mine{ca.caFile(), agent.cert, agent.key};
  EXPECT_EQ(post(none, inst.adminToken, kInit).status, 0) << "no certificate";
  EXPECT_EQ(post(foreign, inst.adminToken, kInit).status, 0) << "another authority's certificate";

  auto init = post(mine, inst.adminToken, kInit);
  ASSERT_EQ(init.status, 200) << init.body;
  // The certificate admits the connection, never the caller: the token does.
  EXPECT_EQ(post(mine, "", kInit).status, 401);
  auto readInit = post(mine, inst.readToken, kInit);
  ASSERT_EQ(readInit.status, 200);
  auto apply = post(mine, inst.readToken,
                    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"setup.apply","arguments":{}}})",
                    readInit.header("Mcp-Session-Id"));
  EXPECT_EQ(apply.status, 200);
  EXPECT_NE(apply.body.find("not permitted: setup.apply is admin-only"), std::string::npos) << apply.body;

  // HTTP/2, chosen by ALPN.
  test::H2Options o;
  o.tls = mine;
  auto h2 = test::H2Client::connect(p.addr, o);
  ASSERT_TRUE(h2) << h2.error().message();
  ASSERT_EQ((*h2)->alpn(), "h2");
  auto r2 = (*h2)->request("POST", "/mcp", {{"authorization", "Bearer " + inst.writeToken}}, kInit);
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->status, 200) << r2->body;

  // A resumed session carries no certificate of its own: the one its first
  // handshake verified still admits it.
  test::ClientTls resuming = mine;
  for (int round = 0; round < 2; ++round) {
    auto c = test::HttpClient::connect(p.addr, &resuming);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->send("POST", "/mcp", {{"Authorization", "Bearer " + inst.adminToken}}, kInit));
    auto r = (*c)->readResponse();  // also takes in TLS 1.3 session tickets
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ((*c)->resumed(), round == 1);
    if (round == 0) resuming.resume = (*c)->session();
    (*c)->shutdownTls();
  }
  SSL_SESSION_free(static_cast<SSL_SESSION*>(resuming.resume));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace zonewarden
