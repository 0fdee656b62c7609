#include "mcp/registry.hpp"

#include <gtest/gtest.h>

#include "support/raw_tool.hpp"

namespace zonewarden::mcp {
namespace {

namespace bj = boost::json;

auto returning(std::string s) {
  return [s](std::string_view) -> ToolResult { return bj::value(s); };
}

// A tool with one required string field, whose schema the registry stores.
struct zoneIn {
  std::string zone;
};
const Field<zoneIn> kZoneFields[] = {{.name = "zone", .target = &zoneIn::zone, .required = true, .description = "z"}};

std::vector<std::string> names(const std::vector<Tool>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.Name);
  return out;
}

TEST(Registry, SchemaDefaultsAndIsStoredSorted) {
  Registry r;
  ASSERT_TRUE(test::addRawTool(r, "a", "", returning("x")));
  ASSERT_TRUE(r.Declare(Declaration<zoneIn>{.name = "b", .fields = kZoneFields},
                        [](const RequestContext&, zoneIn) -> ToolResult { return bj::value("x"); }));
  auto ts = r.List();
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].InputSchema, R"({"properties":{},"type":"object"})");
  EXPECT_EQ(ts[1].InputSchema,
            R"({"properties":{"zone":{"description":"z","type":"string"}},"required":["zone"],"type":"object"})");
}

TEST(Registry, LaterRegistrationWins) {
  Registry r;
  ASSERT_TRUE(r.Declare(Declaration<zoneIn>{.name = "t", .description = "first", .fields = kZoneFields},
                        [](const RequestContext& ctx, zoneIn) -> ToolResult { return bj::value(ctx.identity); }));
  RequestContext ctx;
  ctx.identity = "admin:alice";
  EXPECT_EQ(*r.CallContext(ctx, "t", "{}"), bj::value("admin:alice"));

  ASSERT_TRUE(test::addRawTool(r, "t", "second", returning("plain")));
  auto ts = r.List();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].Description, "second");
  EXPECT_EQ(ts[0].InputSchema, R"({"properties":{},"type":"object"})");
  // The context-aware handler went with the old entry.
  EXPECT_EQ(*r.CallContext(ctx, "t", "{}"), bj::value("plain"));
}

TEST(Registry, CallContextArguments) {
  Registry r;
  ASSERT_TRUE(test::addRawTool(r, "echo", "", [](std::string_view a) -> ToolResult { return bj::value(a); }));
  for (auto [in, want] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"", "{}"}, {"null", "{}"}, {"{ \"a\" : 1 }", "{ \"a\" : 1 }"}, {"[]", "[]"}, {" null", " null"}}) {
    EXPECT_EQ(*r.CallContext({}, "echo", in), bj::value(want)) << in;
  }
}

TEST(Registry, UnknownToolIsRecognisable) {
  Registry r;
  auto res = r.CallContext({}, "nope", "{}");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrUnknownTool));
  EXPECT_EQ(res.error().message(), "unknown tool: nope");
  EXPECT_FALSE(r.Has("nope"));
}

TEST(Registry, ListsSortByteWise) {
  Registry r;
  for (auto n : {"b", "a", "B", "a.z", "A"}) {
    ASSERT_TRUE(test::addRawTool(r, n, "", returning(n)));
    r.RegisterResource(std::string("res://") + n, n, "", "", [] { return core::Result<std::string>("x"); });
    r.RegisterPrompt(n, "", {}, [](const PromptArgs&) { return core::Result<std::string>("x"); });
  }
  const std::vector<std::string> want{"A", "B", "a", "a.z", "b"};
  EXPECT_EQ(names(r.List()), want);
  auto res = r.ListResources();
  auto ps = r.ListPrompts();
  ASSERT_EQ(res.size(), 5u);
  ASSERT_EQ(ps.size(), 5u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(res[i].URI, "res://" + want[i]);
    EXPECT_EQ(ps[i].Name, want[i]);
  }
}

TEST(Registry, EmptyTables) {
  Registry r;
  EXPECT_TRUE(r.List().empty());
  EXPECT_TRUE(r.ListResources().empty());
  EXPECT_TRUE(r.ListPrompts().empty());
  EXPECT_FALSE(r.HasResources());
  EXPECT_FALSE(r.HasPrompts());
}

TEST(Registry, Resources) {
  Registry r;
  r.RegisterResource("doc://a", "A", "d", "", [] { return core::Result<std::string>("body"); });
  r.RegisterResource("doc://b", "B", "", "application/json",
                     [] { return core::Result<std::string>(core::fail("producer broke")); });
  EXPECT_TRUE(r.HasResources());
  EXPECT_EQ(r.ListResources()[0].MimeType, "text/markdown");

  auto a = r.ReadResource("doc://a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "body");
  EXPECT_EQ(a->mimeType, "text/markdown");
  EXPECT_EQ(r.ReadResource("doc://b").error().message(), "producer broke");
  EXPECT_EQ(r.ReadResource("doc://zz").error().message(), R"(unknown resource "doc://zz")");
}

TEST(Registry, PromptRequiredArguments) {
  Registry r;
  r.RegisterPrompt("setup", "Set up", {{"zone", "", true}, {"note", "", false}},
                   [](const PromptArgs& a) { return core::Result<std::string>("for " + a.at("zone")); });
  const std::string missing = R"(prompt "setup" requires argument "zone")";
  EXPECT_EQ(r.GetPrompt("setup", {}).error().message(), missing);
  EXPECT_EQ(r.GetPrompt("setup", {{"zone", ""}}).error().message(), missing);
  auto ok = r.GetPrompt("setup", {{"zone", "example.com"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "for example.com");
  EXPECT_EQ(ok->description, "Set up");
  EXPECT_EQ(r.GetPrompt("other", {}).error().message(), R"(unknown prompt "other")");
}

TEST(Registry, HandlersRunOutsideTheLock) {
  Registry r;
  // A handler that registers and lists would deadlock if called under the lock.
  ASSERT_TRUE(test::addRawTool(r, "self", "", [&r](std::string_view) -> ToolResult {
    if (!test::addRawTool(r, "added", "", returning("x"))) return core::fail("register failed");
    return bj::value(static_cast<std::int64_t>(r.List().size()));
  }));
  EXPECT_EQ(*r.CallContext({}, "self", ""), bj::value(2));
}

TEST(Registry, NonBlockingLastsUntilTheNameIsDeclaredAgain) {
  Registry r;
  EXPECT_FALSE(r.MayBlock("absent"));
  ASSERT_TRUE(test::addRawTool(r, "t", "", returning("x")));
  EXPECT_TRUE(r.MayBlock("t"));
  ASSERT_TRUE(test::addRawTool(r, "t", "", returning("x"), {.mayWait = false}));
  EXPECT_FALSE(r.MayBlock("t"));
  EXPECT_EQ(*r.CallContext({}, "t", ""), bj::value("x"));
  ASSERT_TRUE(test::addRawTool(r, "t", "", returning("y")));
  EXPECT_TRUE(r.MayBlock("t"));
}

}  // namespace
}  // namespace zonewarden::mcp
