#include <gtest/gtest.h>

#include <cmath>

#include "core/json.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/server.hpp"
#include "support/raw_tool.hpp"

namespace zonewarden::mcp {
namespace {

namespace bj = boost::json;

std::string roundTrip(Server& s, std::string_view body, const RequestContext& ctx = {}) {
  auto req = decodeRequest(body);
  if (!req) return "decode error: " + req.error().message();
  return encodeResponse(s.dispatcher().dispatch(ctx, "2025-06-18", *req));
}

ToolResult who(const RequestContext& c, std::string_view) { return bj::value(c.identity); }

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = *s->Tools;
    ASSERT_TRUE(test::addRawTool(r, "echo", "Echo", [](std::string_view a) -> ToolResult { return core::json::parse(a); }));
    ASSERT_TRUE(test::addRawTool(r, "fail", "", [](std::string_view) -> ToolResult { return core::fail("bad <zone> & co"); }));
    ASSERT_TRUE(test::addRawTool(r, "nan", "", [](std::string_view) -> ToolResult { return bj::value(std::nan("")); }));
    ASSERT_TRUE(test::addRawTool(r, "nothing", "", [](std::string_view) -> ToolResult { return bj::value(); }));
    ASSERT_TRUE(test::addRawTool(r, "who", "", who));
    r.RegisterResource("doc://guide", "Guide", "", "", [] { return core::Result<std::string>("# Hi"); });
    r.RegisterPrompt("setup", "Set up", {{"zone", "", true}},
                     [](const PromptArgs& a) { return core::Result<std::string>("for " + a.at("zone")); });
  }
  std::unique_ptr<Server> s = NewServer("127.0.0.1:0", "", nullptr, nullptr);
};

TEST_F(Dispatch, MethodTable) {
  struct Case {
    std::string_view name, request, response;
  };
  const std::vector<Case> cases{
      {"ping echoes a number id", R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"string id, jsonrpc always 2.0", R"({"jsonrpc":"1.0","id":"a","method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {"id bytes compacted and escaped", R"({"id": [ "<&>" ,1 ], "method":"ping"})",
       R"({"jsonrpc":"2.0","id":["\u003c\u0026\u003e",1],"result":{}})"},
      {"initialized notification", R"({"method":"notifications/initialized"})", R"({"jsonrpc":"2.0"})"},
      {"initialized with null id", R"({"id":null,"method":"initialized"})", R"({"jsonrpc":"2.0","id":null})"},
      {"initialized request", R"({"id":3,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})"},
      {"unknown method", R"({"id":1,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: resources/templates/list"}})"},
      {"no method", R"({"id":1})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: "}})"},

      {"call echo", R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":"<x>"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"a\":\"\\u003cx\\u003e\"}"}]}})"},
      {"call without arguments", R"({"id":1,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}]}})"},
      {"member names without case", R"({"ID":1,"Method":"tools/call","PARAMS":{"Name":"echo","Arguments":[2]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"[2]"}]}})"},
      {"tool error is a result", R"({"id":1,"method":"tools/call","params":{"name":"fail"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"bad \\u003czone\\u003e \\u0026 co\"}"}],"isError":true}})"},
      {"value that cannot be encoded", R"({"id":1,"method":"tools/call","params":{"name":"nan"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"tool nan returned a value that cannot be encoded: json: unsupported value: NaN\"}"}],"isError":true}})"},
      {"tool returning nothing", R"({"id":1,"method":"tools/call","params":{"name":"nothing"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"null"}]}})"},
      {"unknown tool", R"({"id":1,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},

      {"read resource", R"({"id":1,"method":"resources/read","params":{"uri":"doc://guide"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"uri":"doc://guide","mimeType":"text/markdown","text":"# Hi"}]}})"},
      {"read unknown resource", R"({"id":1,"method":"resources/read","params":{"uri":"doc://x"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown resource \"doc://x\"",)"
       R"("data":{"uri":"doc://x"}}})"},
      {"list resources", R"({"id":1,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"resources":[{"uri":"doc://guide","name":"Guide","mimeType":"text/markdown"}]}})"},
      {"list prompts", R"({"id":1,"method":"prompts/list","params":{"cursor":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[{"name":"setup","description":"Set up","arguments":[{"name":"zone","required":true}]}]}})"},
      {"get prompt", R"({"id":1,"method":"prompts/get","params":{"name":"setup","arguments":{"zone":"a.example"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"description":"Set up","messages":[{"role":"user","content":{"type":"text","text":"for a.example"}}]}})"},
      {"prompt missing argument", R"({"id":1,"method":"prompts/get","params":{"name":"setup","arguments":null}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"prompt \"setup\" requires argument \"zone\""}})"},
      {"prompt empty argument", R"({"id":1,"method":"prompts/get","params":{"name":"setup","arguments":{"zone":null}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"prompt \"setup\" requires argument \"zone\""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(*s, c.request), c.response) << c.name;
}

TEST_F(Dispatch, BadParamsAnswerTheirRequiredMember) {
  const std::string nameRequired = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})";
  const std::string uriRequired = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"uri required"}})";
  struct Case {
    std::string_view method, params;
    const std::string& want;
  };
  for (const auto& c : std::vector<Case>{
           {"tools/call", "", nameRequired},
           {"tools/call", R"("params":null)", nameRequired},
           {"tools/call", R"("params":[{"name":"echo"}])", nameRequired},
           {"tools/call", R"("params":{"name":""})", nameRequired},
           {"tools/call", R"("params":{"name":5})", nameRequired},
           {"prompts/get", "", nameRequired},
           {"prompts/get", R"("params":{"name":"setup","arguments":{"zone":1}})", nameRequired},
           {"prompts/get", R"("params":{"name":"setup","arguments":["zone"]})", nameRequired},
           {"resources/read", "", uriRequired},
           {"resources/read", R"("params":{"uri":""})", uriRequired},
           {"resources/read", R"("params":{"uri":{}})", uriRequired},
       }) {
    std::string body = R"({"id":1,"method":")" + std::string(c.method) + "\"";
    if (!c.params.empty()) body += "," + std::string(c.params);
    body += "}";
    EXPECT_EQ(roundTrip(*s, body), c.want) << body;
  }
}

TEST_F(Dispatch, ToolsListInByteOrder) {
  const std::string schema = R"("inputSchema":{"properties":{},"type":"object"})";
  auto tool = [&](std::string_view name) { return R"({"name":")" + std::string(name) + "\"," + schema + "}"; };
  EXPECT_EQ(roundTrip(*s, R"({"id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo","description":"Echo",)" + schema + "}," +
                tool("fail") + "," + tool("nan") + "," + tool("nothing") + "," + tool("who") + "]}}");

  auto empty = NewServer("", "", nullptr, nullptr);
  EXPECT_EQ(roundTrip(*empty, R"({"id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
  EXPECT_EQ(roundTrip(*empty, R"({"id":1,"method":"prompts/list"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})");
}

TEST_F(Dispatch, ContextReachesTheHandler) {
  RequestContext ctx;
  ctx.identity = "write:bob";
  ctx.peer = Peer{"agent-1", "1", std::string(64, 'a'), "", {}};
  EXPECT_EQ(roundTrip(*s, R"({"id":1,"method":"tools/call","params":{"name":"who"}})", ctx),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"write:bob\""}]}})");
}

// Only what may wait on I/O leaves the connection's thread.
TEST_F(Dispatch, WhatMayBlock) {
  ASSERT_TRUE(test::addRawTool(*s->Tools, "who", "", who, {.mayWait = false}));
  struct Case {
    std::string_view request;
    bool mayBlock;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})", true},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"who"}})", false},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"missing"}})", false},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]})", false},
           {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"doc://guide"}})", true},
           {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"setup"}})", true},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", false},
           {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", false},
           {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false},
           {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", false},
       }) {
    auto req = decodeRequest(c.request);
    ASSERT_TRUE(req) << c.request;
    EXPECT_EQ(s->dispatcher().dispatchMayBlock(*req), c.mayBlock) << c.request;
  }
}

TEST(Initialize, CapabilitiesAndInstructions) {
  auto s = NewServer("", "", nullptr, nullptr);
  const std::string defaultText =
      "Quorvane host agent. Call tools/list, then agent.ping. Use *.list tools to discover resource names/ids "
      "before get/start/stop/delete. Each tool description explains arguments, enums, and the recommended workflow.";
  EXPECT_EQ(roundTrip(*s, R"({"id":0,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"),
            R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"quorvane-mcp","version":"0.1.0"},"instructions":")" +
                defaultText + "\"}}");

  s->Tools->RegisterResource("doc://a", "A", "", "", [] { return core::Result<std::string>(""); });
  s->Tools->RegisterPrompt("p", "", {}, [](const PromptArgs&) { return core::Result<std::string>(""); });
  s->ServerInfo = {{"name", "zonewarden"}, {"instructions", "Use <dns> tools"}, {"version", "1"}};
  EXPECT_EQ(roundTrip(*s, R"({"id":0,"method":"initialize"})"),
            R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{"prompts":{},"resources":{},"tools":{}},)"
            R"("serverInfo":{"instructions":"Use \u003cdns\u003e tools","name":"zonewarden","version":"1"},)"
            R"("instructions":"Use \u003cdns\u003e tools"}})");

  s->ServerInfo["instructions"] = "";
  auto r = s->dispatcher().dispatch({}, "2024-11-05", *decodeRequest(R"({"id":0,"method":"initialize"})"));
  EXPECT_NE(r.Result.find(R"("protocolVersion":"2024-11-05")"), std::string::npos);
  EXPECT_NE(r.Result.find(defaultText), std::string::npos);
}

// The stateless era: the same methods, every result completed with
// "resultType" and the server's identity, the cacheable ones with hints; the
// methods that era removed, and discovery.
TEST_F(Dispatch, StatelessEraResults) {
  s->ServerInfo = {{"name", "zw"}, {"version", "1"}, {"instructions", "Read the playbook"}};
  auto run = [&](std::string_view body) {
    return encodeResponse(s->dispatcher().dispatch({}, "2026-07-28", *decodeRequest(body)));
  };
  const std::string identity = R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"zw","version":"1"}})";
  const std::string hints = R"(,"ttlMs":300000,"cacheScope":"private")";
  struct Case {
    std::string_view request;
    std::string response;
  } cases[] = {
      {R"({"id":1,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[{"name":"setup","description":"Set up","arguments":[{"name":"zone","required":true}]}],)" +
           identity + hints + "}}"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"doc://guide"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"uri":"doc://guide","mimeType":"text/markdown","text":"# Hi"}],)" +
           identity + R"(,"ttlMs":60000,"cacheScope":"private"}})"},
      {R"({"id":1,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"resourceTemplates":[],)" + identity + hints + "}}"},
      {R"({"id":1,"method":"tools/call","params":{"name":"nothing"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"null"}],)" + identity + "}}"},
      {R"({"id":1,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],)"
       R"("capabilities":{"prompts":{},"resources":{},"tools":{}},"instructions":"Read the playbook",)" +
           identity + hints + "}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.request), c.response) << c.request;
  for (std::string_view m : {"initialize", "ping", "logging/setLevel", "resources/subscribe", "resources/unsubscribe",
                             "subscriptions/listen"}) {
    EXPECT_EQ(run(R"({"id":2,"method":")" + std::string(m) + "\"}"),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"unknown method: )" + std::string(m) + "\"}}");
  }
  // Discovery belongs to the stateless era alone.
  EXPECT_EQ(roundTrip(*s, R"({"id":3,"method":"server/discover"})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: server/discover"}})");
}

}  // namespace
}  // namespace zonewarden::mcp
