/*
 * Checks the stateless request form through a running server: params._meta names the revision and
 * the client's capabilities, and the MCP-Protocol-Version, Mcp-Method and Mcp-Name headers must
 * agree with the body. The helpers build bodies, headers and byte-exact JSON-RPC error answers,
 * and withEcho registers one tool and one resource. The tests cover refusals, serving without a
 * session, the fallback to the session era for requests in neither form, and headerName's
 * decoding.
 */
#include "mcp/stateless.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mcp/registry.hpp"
#include "support/mcp_fixture.hpp"
#include "support/raw_tool.hpp"

namespace zonewarden::mcp {
namespace {

using test::HeaderList;
using test::RunningMcp;

// A request body of the stateless era: params with the _meta members given
// (the revision and the client's capabilities unless told otherwise).
std::string body(std::string_view id, std::string_view method, std::string_view params = "",
                 std::string_view meta = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                                         R"("io.modelcontextprotocol/clientCapabilities":{})") {
  // params are spliced in raw, with a comma only when non-empty, then _meta; for example,
  // body("1", "ping") gives params holding only _meta. The id is raw too, so a string id must
  // bring its own quotes, as "\"i\"" does.
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
                    R"(","params":{)" + std::string(params);
  if (!params.empty()) out += ',';
  return out + R"("_meta":{)" + std::string(meta) + "}}}";
}

// Mcp-Name is added only when a name is given; the revision defaults to the stateless one.
HeaderList headers(std::string_view method, std::string_view name = "", std::string_view revision = "2026-07-28") {
  HeaderList h = {{"MCP-Protocol-Version", std::string(revision)}, {"Mcp-Method", std::string(method)}};
  if (!name.empty()) h.emplace_back("Mcp-Name", std::string(name));
  return h;
}

// Answers are compared byte for byte, so the trailing newline matters; data is raw JSON, left out
// when empty.
std::string rpcError(std::string_view id, int code, std::string_view message, std::string_view data = "") {
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":)" + std::to_string(code) +
                    R"(,"message":")" + std::string(message) + '"';
  if (!data.empty()) out += R"(,"data":)" + std::string(data);
  return out + "}}\n";
}

// echo returns its arguments parsed as JSON; the resource's URI holds a space and is named below
// through the base64 sentinel.
RunningMcp withEcho() {
  return RunningMcp([](Server& s) {
    ASSERT_TRUE(test::addRawTool(*s.Tools, "echo", "", [](std::string_view a) -> ToolResult { return core::json::parse(a); }));
    s.Tools->RegisterResource("doc://a b", "A", "", "", [] { return core::Result<std::string>("text"); });
  });
}

// Every refusal echoes the request's id, answers as JSON and sets no session. Missing _meta
// members give -32602, header disagreements -32020, and an unserved revision -32022 with the
// supported list. Methods outside the era give -32601 with 404.
TEST(Stateless, RefusalsCarryTheRequestsID) {
  RunningMcp s = withEcho();
  const std::string call = body("7", "tools/call", R"("name":"echo")");
  struct Case {
    const char* name;
    HeaderList headers;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      // The header alone puts a request without _meta into the era.
      {"no _meta", headers("tools/list"), R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})", 400,
       rpcError("1", -32602, "params._meta must carry io.modelcontextprotocol/protocolVersion")},
      {"no capabilities", headers("tools/list"),
       body("2", "tools/list", "", R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")"), 400,
       rpcError("2", -32602, "params._meta must carry io.modelcontextprotocol/clientCapabilities")},
      {"no revision header", {{"Mcp-Method", "tools/list"}}, body("3", "tools/list"), 400,
       rpcError("3", -32020, "Header mismatch: MCP-Protocol-Version header is required")},
      {"revision header differs", headers("tools/list", "", "2025-11-25"), body("4", "tools/list"), 400,
       rpcError("4", -32020,
                "Header mismatch: MCP-Protocol-Version header value '2025-11-25' does not match body value '2026-07-28'")},
      {"method values are case-sensitive", headers("TOOLS/LIST"), body("5", "tools/list"), 400,
       rpcError("5", -32020, "Header mismatch: Mcp-Method header value 'TOOLS/LIST' does not match body value 'tools/list'")},
      {"no name header", headers("tools/call"), call, 400,
       rpcError("7", -32020, "Header mismatch: Mcp-Name header is required")},
      {"name differs", headers("tools/call", "other"), call, 400,
       rpcError("7", -32020, "Header mismatch: Mcp-Name header value 'other' does not match body value 'echo'")},
      {"sentinel that is not base64", headers("tools/call", "=?base64?ZWNo*w==?="), call, 400,
       rpcError("7", -32020, "Header mismatch: Mcp-Name header value is not valid base64")},
      {"revision not served", headers("tools/list", "", "2099-01-01"),
       body("8", "tools/list", "",
            R"("io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{})"),
       400,
       rpcError("8", -32022, "Unsupported protocol version",
                R"({"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"requested":"2099-01-01"})")},
      {"removed method", headers("ping"), body("9", "ping"), 404, rpcError("9", -32601, "unknown method: ping")},
      {"initialize with _meta", headers("initialize"), body("\"i\"", "initialize"), 404,
       rpcError("\"i\"", -32601, "unknown method: initialize")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.call("POST", "/mcp", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Mcp-Session-Id"), "");
  }
  EXPECT_EQ(s.server->SessionCount(), 0);
}

TEST(Stateless, ServedWithoutASession) {
  RunningMcp s = withEcho();
  // An unknown session id is ignored: the era has none.
  HeaderList h = headers("tools/call", "  echo ");
  // The spaces around echo in the Mcp-Name value above are trimmed before it is compared with the
  // body's name.
  h.emplace_back("Mcp-Session-Id", "sess-stale");
  auto r = s.call("POST", "/mcp", h, body("1", "tools/call", R"("name":"echo","arguments":{"a":1})"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("MCP-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(r.header("Mcp-Session-Id"), "");
  EXPECT_NE(r.body.find(R"("text":"{\"a\":1}"}],"resultType":"complete")"), std::string::npos) << r.body;

  // A name outside the header-safe characters comes base64-encoded.
  r = s.call("POST", "/mcp", headers("resources/read", "=?base64?ZG9jOi8vYSBi?="),
             body("2", "resources/read", R"("uri":"doc://a b")"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("cacheScope":"private")"), std::string::npos) << r.body;

  // Errors of the method itself are answered as the session era does.
  r = s.call("POST", "/mcp", headers("resources/read", "doc://none"), body("3", "resources/read", R"("uri":"doc://none")"));
  EXPECT_EQ(r.status, 200);
  // The method's own error rides a 200 answer as -32602 with the uri as data, unlike the transport
  // refusals of the first test.
  EXPECT_EQ(r.body, rpcError("3", -32602, R"(unknown resource \"doc://none\")", R"({"uri":"doc://none"})"));

  // A notification is acknowledged and not dispatched.
  r = s.call("POST", "/mcp", headers("notifications/initialized"),
             R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})");
  // This _meta names the revision but no capabilities, yet the notification still gets 202 and an
  // empty body.
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(s.server->SessionCount(), 0);
}

// A request in neither era's form is refused as before, without a JSON-RPC
// error a client of both eras would take for the stateless era's: it falls
// back to initialize.
TEST(Stateless, NeitherFormFallsBackToTheSessionEra) {
  RunningMcp s = withEcho();
  // Without _meta, a missing, session-era or unserved revision header leaves the request in
  // neither form. Only the stateless revision header made the no _meta row of the first test a
  // stateless refusal.
  for (auto revision : {"", "2025-11-25", "2099-01-01"}) {
    SCOPED_TRACE(revision);
    HeaderList h;
    if (*revision != '\0') h.emplace_back("MCP-Protocol-Version", revision);
    auto r = s.call("POST", "/mcp", h, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"Mcp-Session-Id header required\"}\n");
  }
  // A session's request is the session era's, whatever its body's text.
  const std::string sid = s.initialize("2025-11-25");
  // The stateless key appears here only as an argument value; the answer keeps the session's
  // revision and lacks the stateless resultType.
  auto r = s.call("POST", "/mcp", {{"Mcp-Session-Id", sid}},
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"t":"io.modelcontextprotocol/protocolVersion"}}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("MCP-Protocol-Version"), "2025-11-25");
  EXPECT_EQ(r.body.find("resultType"), std::string::npos) << r.body;
}

TEST(HeaderName, SentinelDecoding) {
  // Plain values are trimmed. A sentinel is decoded once, and its decoded text is returned as is,
  // even when that text itself looks like a sentinel.
  EXPECT_EQ(headerName("  plain_name "), "plain_name");
  EXPECT_EQ(headerName("=?base64?SGVsbG8sIOS4lueVjA==?="), "Hello, \xe4\xb8\x96\xe7\x95\x8c");
  EXPECT_EQ(headerName("=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="), "=?base64?literal?=");
  EXPECT_EQ(headerName("=?base64?SGVsbG8?="), std::nullopt);   // padding missing
  EXPECT_EQ(headerName("=?base64?SGVs-G8=?="), std::nullopt);  // not the standard alphabet
}

}  // namespace
}  // namespace zonewarden::mcp
