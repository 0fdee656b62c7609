/*
 * Tests how New builds an application and what it exposes. They check the refusal messages for
 * missing or invalid config and state, the server settings it copies, and agent identification
 * through tier registries. They also check the registered tools, resource and prompt, and the
 * tier-dependent detail of setup.status. Most tests call tools by name through the fixture's
 * registry, with an identity string such as "admin:alice" placed in the request context.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app_fixture.hpp"
#include "core/crypto.hpp"

namespace zonewarden::app {
namespace {

namespace bj = boost::json;

// Both null inputs give the same message, and an invalid state's message comes back exactly as
// Validate writes it.
TEST(New, Refusals) {
  test::TempDir dir;
  config::Config good = testConfig(dir);
  runtime::State defaults = runtime::Defaults();
  config::Config noListen = good;
  noListen.Listen.MCPHTTP.clear();
  runtime::State badVisibility = defaults;
  // The visibility rule compares case-sensitively, so "Public" fails.
  badVisibility.Access.Visibility = "Public";
  runtime::State completeWithoutURL = defaults;
  // Defaults() has an empty GitURL, so marking setup complete trips the last rule.
  completeWithoutURL.Setup.Complete = true;

  struct Case {
    const char* name;
    const config::Config* cfg;
    const runtime::State* state;
    std::string_view want;
  };
  // Each case changes only one input from the good pair, so each message can come from only one
  // check.
  const Case cases[] = {
      {"no config", nullptr, &defaults, "config and runtime are required"},
      {"no state", &good, nullptr, "config and runtime are required"},
      {"invalid config", &noListen, &defaults, "listen.mcp_http is required"},
      {"invalid state", &good, &badVisibility, "access.visibility must be private or public"},
      {"complete without catalog", &good, &completeWithoutURL, "setup.complete requires catalog.git_url"},
  };
  for (const auto& c : cases) {
    auto a = New(c.cfg, c.state, nullptr);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().message(), c.want) << c.name;
  }
}

TEST(New, ServerSettings) {
  test::TempDir dir;
  config::Config cfg = testConfig(dir);
  cfg.Listen.TLSCert = "/etc/zw/cert.pem";
  cfg.Listen.TLSKey = "/etc/zw/key.pem";
  runtime::State st = runtime::Defaults();
  // New validates its own copy of the state; the caller's record must stay untouched.
  st.Access.Visibility = "";  // filled in by validation, on the app's copy only
  auto a = New(&cfg, &st, nullptr);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(st.Access.Visibility, "");
  EXPECT_EQ((*a)->Runtime()->Access.Visibility, "private");

  const mcp::Server& s = *(*a)->Server;
  EXPECT_EQ(s.Addr, "127.0.0.1:0");
  EXPECT_EQ(s.Path, "/mcp/sse");
  EXPECT_EQ(s.StreamPath, "/mcp");
  EXPECT_EQ(s.TLSCertFile, "/etc/zw/cert.pem");
  EXPECT_EQ(s.TLSKeyFile, "/etc/zw/key.pem");
  const std::map<std::string, std::string> info{
      {"name", "keystone"},
      {"version", "0.1.0"},
      {"instructions",
       "Read lorekeep://AGENTS.md or call get_playbook. If setup.status reports complete=false and you are admin, "
       "run the setup prompt. Read tokens cannot change configuration."}};
  EXPECT_EQ(s.ServerInfo, info);
  // Left at the server's defaults.
  EXPECT_FALSE(s.Validator);
  EXPECT_FALSE(s.IdentifyAgent);
  EXPECT_FALSE(s.Audit);
  EXPECT_TRUE(s.ClientCAFile.empty());
  EXPECT_TRUE(s.AllowedOrigins.empty());
  EXPECT_EQ(s.MaxSessions, 0);
  EXPECT_EQ(s.SessionTTL.count(), 0);
}

TEST(New, GatesIdentifyAgents) {
  test::TempDir dir;
  config::Config cfg = testConfig(dir);
  runtime::State st = runtime::Defaults();
  // Builds a single-tier registry that knows one name and the SHA-256 of its token.
  auto live = [](std::string name, std::string_view token) {
    return std::make_shared<auth::agents::TierRegistry>(std::make_shared<const auth::agents::Registry>(
        std::vector<std::string>{std::move(name)}, std::vector<core::crypto::Digest>{core::crypto::sha256(token)}));
  };
  auto gates = std::make_shared<identity::Gates>();
  gates->Admin = live("alice", "tok-alice");
  gates->Read = live("carol", "tok-carol");
  auto a = New(&cfg, &st, gates);
  ASSERT_TRUE(a) << a.error().message();
  const mcp::Server& s = *(*a)->Server;
  ASSERT_TRUE(s.IdentifyAgent);
  // Once gates are given, the shared token is no longer accepted.
  EXPECT_FALSE(s.AcceptSharedToken);
  // An identity is the tier, a colon and the agent's name.
  EXPECT_EQ(s.IdentifyAgent("tok-alice"), "admin:alice");
  // Blanks around the presented token are ignored.
  EXPECT_EQ(s.IdentifyAgent(" tok-carol "), "read:carol");
  // A token that is not in any tier gives no identity at all.
  EXPECT_EQ(s.IdentifyAgent("tok-bob"), std::nullopt);
}

TEST_F(AppTest, RegistersBaseToolsResourceAndPrompt) {
  const auto& r = *a->Server->Tools;
  // Expected strings are compared byte for byte, so key order and spacing in the schemas matter.
  const std::string noArgs = R"({"properties":{},"type":"object"})";
  struct Want {
    std::string name, description, schema;
    // Only setup.apply is expected to block, because confirming writes the overlay file.
    bool mayBlock = false;  // setup.apply saves the overlay: off the I/O thread
  };
  const std::vector<Want> want{
      {"get_playbook", "Return AGENTS.md when the client hides resources.", noArgs},
      {"ping", "Liveness. Any admitted caller.", noArgs},
      {"setup.apply", "Admin only. Dry-run or confirm a runtime overlay. Does not change listen or TLS.",
       R"({"properties":{"access":{"type":"object"},"catalog":{"type":"object"},)"
       R"("confirm":{"description":"Digest from dry-run. Empty means dry-run.","type":"string"},)"
       R"("write":{"type":"object"}},"type":"object"})", true},
      {"setup.status", "Wizard status. Admin sees full detail; others see complete and next step.", noArgs},
  };
  // The test expects this exact order, which is ascending by name.
  auto tools = r.List();
  ASSERT_EQ(tools.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(tools[i].Name, want[i].name);
    EXPECT_EQ(tools[i].Description, want[i].description) << want[i].name;
    EXPECT_EQ(tools[i].InputSchema, want[i].schema) << want[i].name;
    EXPECT_EQ(r.MayBlock(want[i].name), want[i].mayBlock) << want[i].name;
  }

  auto res = r.ListResources();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].URI, "lorekeep://AGENTS.md");
  EXPECT_EQ(res[0].Name, "AGENTS.md");
  EXPECT_EQ(res[0].Description, "Setup, connect, wizard, deposit/transfer contract.");
  EXPECT_EQ(res[0].MimeType, "text/markdown");
  auto body = r.ReadResource("lorekeep://AGENTS.md");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->text, basePlaybook());

  auto prompts = r.ListPrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].Name, "setup");
  EXPECT_TRUE(prompts[0].Arguments.empty());
  // The prompt takes no arguments; its text is the playbook followed by a fixed two-step
  // instruction.
  auto p = r.GetPrompt("setup", {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->description, "First-admin wizard. Use when setup.status.complete is false.");
  EXPECT_EQ(p->text, std::string(basePlaybook()) + "\n\nCall setup.status, then setup.apply (dry-run, then confirm).\n");
}

TEST_F(AppTest, PingAndPlaybookIgnoreArguments) {
  // An empty identity is also served, and both tools ignore extra arguments, even an array where
  // an object would be expected.
  for (const char* who : {"read:carol", ""}) {
    EXPECT_EQ(call(who, "ping", R"({"x":[1,2]})"), R"({"ok":true})");
    auto pb = callValue(who, "get_playbook", "[]");
    EXPECT_EQ(pb.at("uri"), bj::value("lorekeep://AGENTS.md"));
    EXPECT_EQ(pb.at("text"), bj::value(basePlaybook()));
  }
}

// Checks only that these headings and key terms are present, not their order or wording around
// them.
TEST(BasePlaybook, CoversWhatAnAgentNeeds) {
  std::string_view text = basePlaybook();
  EXPECT_TRUE(text.starts_with("# ")) << "opens with a level-one title";
  for (std::string_view part :
       {"## What this is", "## Connect", "## Operator bootstrap", "## First admin contact — wizard", "## Readers",
        "## Deposit and transfer", "## Done means", "bootstrap-admin -admin-dir", "Authorization: Bearer",
        "/healthz", "state_dir", "setup.apply", "get_playbook", "401"}) {
    EXPECT_NE(text.find(part), std::string_view::npos) << part;
  }
}

TEST_F(AppTest, StatusDetailDependsOnTier) {
  const std::string brief = R"({"complete":false,"next":"admin: read AGENTS.md and call setup.apply"})";
  struct Case {
    std::string_view identity, want;
  };
  // Detail is shown only when the identity starts exactly with "admin:". "Admin:alice", the shared
  // token and the lower tiers all get the brief form.
  const Case cases[] = {
      {"admin:alice",
       R"({"complete":false,"git_url_set":false,"next":"admin: read AGENTS.md and call setup.apply",)"
       R"("visibility":"private"})"},
      {"write:bob", brief},
      {"read:carol", brief},
      {"", brief},
      {"(shared token)", brief},
      {"Admin:alice", brief},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.identity, "setup.status", "{}"), c.want) << c.identity;
}

}  // namespace
}  // namespace zonewarden::app
