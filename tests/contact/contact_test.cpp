/*
 * Tests the contact front, which replaces the base application's playbook. The Installed fixture
 * builds an app::App from a minimal config with the base front, and Install rebuilds it with the
 * front that contact::front returns. Tests then read resources, prompts, tools and the initialize
 * reply through the tool registry or the dispatcher. A refused front leaves the base registrations
 * in place, and the last test checks the playbook text for the parts an agent relies on.
 */
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "app/app.hpp"
#include "contact/contact.hpp"
#include "core/json.hpp"
#include "mcp/dispatch.hpp"
#include "support/tempdir.hpp"

namespace zonewarden::contact {
namespace {

namespace bj = boost::json;

// The setup prompt's text is a playbook followed by this tail, for the base playbook and the
// product playbook alike.
const std::string kPromptTail = "\n\nCall setup.status, then setup.apply (dry-run, then confirm).\n";

// The server as start-up builds it: the base application with the
// product's front (under the base's name: the serve command names it), or
// with the base's own until Install.
class Installed : public ::testing::Test {
 protected:
  // Each test starts from the base front, and only tests that call Install see the product's.
  void SetUp() override { build(app::baseFront()); }
  void build(app::Front f) {
    config::Config cfg;
    cfg.Listen.MCPHTTP = "127.0.0.1:0";
    cfg.Tokens = {dir.path("read"), dir.path("write"), dir.path("admin")};
    cfg.StateDir = dir.path("state");
    runtime::State st = runtime::Defaults();
    auto made = app::New(&cfg, &st, nullptr, std::move(f));
    ASSERT_TRUE(made) << made.error().message();
    // Assigning to a drops the previously built app, so only the latest build remains.
    a = std::move(*made);
  }
  ::testing::AssertionResult Install() {
    // Passes the base's name and version, so the product front still serves under the base's name,
    // as the initialize test checks.
    auto f = front(std::string(app::kServerName), std::string(app::kServerVersion));
    // Returns an AssertionResult so that the caller's ASSERT_TRUE shows why the front was refused.
    if (!f) return ::testing::AssertionFailure() << f.error().message();
    build(std::move(*f));
    return ::testing::AssertionSuccess();
  }
  mcp::Server& server() { return *a->Server; }
  // The JSON-RPC result member of one request.
  bj::value rpc(std::string_view body) {
    auto req = mcp::decodeRequest(body);
    EXPECT_TRUE(req);
    // Dispatches with an empty request context and a fixed protocol version string.
    auto resp = server().dispatcher().dispatch(mcp::RequestContext{}, "2025-06-18", *req);
    EXPECT_FALSE(resp.Error) << resp.Error->Message;
    auto v = core::json::parse(resp.Result);
    // A result that does not parse comes back as a null value, which the caller's is_object check
    // catches.
    return v ? *v : bj::value();
  }

  test::TempDir dir;
  std::unique_ptr<app::App> a;
};

// After Install, the product playbook is served under both the base's URI and the product's URI,
// by the setup prompt, and by a get_playbook tool. That tool does not block, ignores its arguments
// and reports the product URI.
TEST_F(Installed, ReplacesThePlaybookEverywhere) {
  ASSERT_TRUE(Install());
  const auto& r = *server().Tools;
  EXPECT_FALSE(r.MayBlock("get_playbook")) << "it answers from memory, on the connection's thread";

  auto res = r.ListResources();
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].URI, "lorekeep://AGENTS.md");
  EXPECT_EQ(res[1].URI, "zonewarden://AGENTS.md");
  for (const auto& x : res) {
    EXPECT_EQ(x.Name, "AGENTS.md");
    EXPECT_EQ(x.Description, "Setup and connect for zone-warden.");
    EXPECT_EQ(x.MimeType, "text/markdown");
    auto body = r.ReadResource(x.URI);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->text, Playbook()) << x.URI;
  }

  auto prompts = r.ListPrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0].Arguments.empty());
  auto p = r.GetPrompt("setup", {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->description, "First-admin wizard. Use when setup.status.complete is false.");
  EXPECT_EQ(p->text, std::string(Playbook()) + kPromptTail);

  // The product's get_playbook; the other base tools stay.
  std::vector<std::string> names;
  for (const auto& t : r.List()) names.push_back(t.Name);
  // The tools come back in this order, so List()[0] below is get_playbook.
  EXPECT_EQ(names, (std::vector<std::string>{"get_playbook", "ping", "setup.apply", "setup.status"}));
  EXPECT_EQ(r.List()[0].Description, "Return AGENTS.md when the client hides resources.");
  EXPECT_EQ(r.List()[0].InputSchema, R"({"properties":{},"type":"object"})");
  mcp::RequestContext admin;
  admin.identity = "admin:alice";
  auto pb = r.CallContext(admin, "get_playbook", R"({"ignored":true})");
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->at("uri"), bj::value("zonewarden://AGENTS.md"));
  EXPECT_EQ(pb->at("text"), bj::value(Playbook()));
  EXPECT_TRUE(r.CallContext(admin, "setup.status", "{}"));
}

// The product instructions appear both at the top level of the initialize result and inside
// serverInfo, while the name stays the base's.
TEST_F(Installed, InitializeReturnsTheProductInstructions) {
  ASSERT_TRUE(Install());
  auto init = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_TRUE(init.is_object());
  EXPECT_EQ(init.at("instructions"), bj::value(kInstructions));
  EXPECT_EQ(init.at("serverInfo").at("instructions"), bj::value(kInstructions));
  EXPECT_EQ(init.at("serverInfo").at("name"), bj::value("keystone")) << "the serve command renames it, not Install";
}

// frontWith refuses an empty product playbook with a message, and the server keeps the base
// resource, prompt and instructions.
TEST_F(Installed, RefusalsRegisterNothing) {
  auto unchanged = [&] {
    const auto& r = *server().Tools;
    EXPECT_EQ(r.ListResources().size(), 1u);
    EXPECT_EQ(r.ReadResource("lorekeep://AGENTS.md")->text, app::basePlaybook());
    EXPECT_EQ(r.GetPrompt("setup", {})->text, std::string(app::basePlaybook()) + kPromptTail);
  };

  auto st = frontWith("keystone", "0.1.0", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "contact: product playbook is empty");
  EXPECT_EQ(server().ServerInfo.at("instructions"), app::kInstructions);
  unchanged();
}

// Each listed phrase must appear somewhere in the playbook; their order is not checked.
TEST(Playbook, CoversWhatAnAgentNeeds) {
  std::string_view text = Playbook();
  EXPECT_TRUE(text.starts_with("# AGENTS.md — zone-warden\n"));
  for (std::string_view part :
       {"zonewarden://AGENTS.md", "## What this is", "Cloudflare", "`ping`", "`setup.status`", "## Connect",
        "POST /mcp", "Authorization: Bearer", "/mcp/sse", "/healthz", "never a tool argument",
        "## Operator bootstrap (human on the host)", "zonewarden bootstrap-admin -admin-dir DIR -name SLUG -out FILE",
        "0600", "0700", "state_dir", "## First admin contact — wizard", "## Done means", "401", "…"}) {
    EXPECT_NE(text.find(part), std::string_view::npos) << part;
  }
}

}  // namespace
}  // namespace zonewarden::contact
