// The executable end to end: bootstrap-admin issues the first token, the
// service starts on loopback, admits and refuses, and no token text ever
// reaches its standard error.
#include <gtest/gtest.h>

#include "serve_process.hpp"

namespace zonewarden {
namespace {

TEST(ServeEndToEnd, AdmitsRefusesAndKeepsTokensOutOfTheLog) {
  const std::string bin = test::serviceBinary();
  ASSERT_FALSE(bin.empty()) << "ZW_BINARY not set";
  test::Installation inst(bin);
  test::ServeProcess p(bin, inst);
  ASSERT_FALSE(p.addr.empty());

  auto post = [&](std::string_view token, std::string_view body, const std::string& sid = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!sid.empty()) h.emplace_back("Mcp-Session-Id", sid);
    return p.call(token, "POST", "/mcp", h, body);
  };
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  auto a = post(inst.adminToken, init);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("zone-warden"), std::string::npos) << a.body;
  auto sid = a.header("Mcp-Session-Id");
  auto status = post(inst.adminToken,
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"setup.status"}})", sid);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.find("\"isError\":true"), std::string::npos) << status.body;
  EXPECT_EQ(post(inst.writeToken, init).status, 200);
  EXPECT_EQ(post(inst.readToken, init).status, 200);
  EXPECT_EQ(post("wrong-" + inst.adminToken, init).status, 401);
  EXPECT_EQ(post("", init).status, 401);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string log = p.log();
  for (const auto& secret : {inst.adminToken, inst.writeToken, inst.readToken}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "token text in the log";
  }
  EXPECT_EQ(inst.dir.read("b.err").find(inst.adminToken), std::string::npos);
}

}  // namespace
}  // namespace zonewarden
