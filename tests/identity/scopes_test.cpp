#include "identity/scopes.hpp"

#include <gtest/gtest.h>

#include "core/format.hpp"
#include "core/utf8.hpp"

namespace zonewarden::identity {
namespace {

// The tools' form for ASCII names; anything else has none here (the DNS
// tests run the real one, with A-labels).
core::Result<std::string> asciiForm(std::string_view s) {
  std::string out = core::toLowerASCII(core::trimSpace(s));
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (char c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return core::fail(fmt::format("name {}: not ASCII", core::quoted(s)));
  }
  return out;
}

bool dnsTool(std::string_view t) { return t.starts_with("dns.") || t == "ping"; }

Scopes parsed(std::string_view section) {
  auto s = Scopes::parse(section, asciiForm, dnsTool);
  EXPECT_TRUE(s) << section << ": " << (s ? "" : s.error().message());
  return s ? std::move(*s) : Scopes();
}

constexpr std::string_view kExample = R"({
  "acme-bot": {"zones": ["Example.COM."], "names": ["_acme-challenge", "*._ACME-challenge"], "types": ["txt"]},
  "web-deployer": {"zones": ["example.com", "example.net"], "types": ["A", "AAAA", "CNAME"],
                   "tools": ["dns.zones", "dns.records.list", "dns.records.ensure", "dns.records.ensure_dual"]},
  "apex-only": {"names": ["@"], "tools": []}
})";

TEST(Scopes, ParseRefusalsNameTheKey) {
  struct Case {
    std::string_view section, err;
  };
  const Case cases[] = {
      {"[]", "scopes: must be an object keyed by agent name"},
      {R"({"acme-bot": []})", "scopes.acme-bot: must be an object of zones, names, types and tools"},
      {R"({"Acme": {}})", "scopes.Acme: agent name \"Acme\" may use only a-z, 0-9 and '-'"},
      {R"({"a": {"zone": ["example.com"]}})", "scopes.a.zone: unknown key: use zones, names, types or tools"},
      {R"({"a": {"zones": "example.com"}})", "scopes.a.zones: must be a list of strings"},
      {R"({"a": {"zones": ["example.com", 7]}})", "scopes.a.zones[1]: must be a string"},
      {R"({"a": {"zones": ["*.example.com"]}})", "scopes.a.zones[0]: zone \"*.example.com\" is not a zone name"},
      {R"({"a": {"zones": ["bücher.example"]}})", "scopes.a.zones[0]: name \"bücher.example\": not ASCII"},
      {R"({"a": {"types": ["TXT", "TXTT"]}})", "scopes.a.types[1]: unknown record type \"TXTT\""},
      {R"({"a": {"tools": ["dns.records.ensure", "setup.apply"]}})", "scopes.a.tools[1]: unknown tool \"setup.apply\""},
  };
  for (const auto& c : cases) {
    auto s = Scopes::parse(c.section, asciiForm, dnsTool);
    ASSERT_FALSE(s) << c.section;
    EXPECT_EQ(s.error().message(), c.err) << c.section;
  }
  for (std::string_view bad : {"*", "a.*", "*a.b", "*.*.b", "a..b", ".a", "*.@", "a@b", ""}) {
    auto s = Scopes::parse(R"({"a": {"names": ["ok", ")" + std::string(bad) + "\"]}}", asciiForm, dnsTool);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().message().starts_with("scopes.a.names[1]: malformed name pattern")) << s.error().message();
  }
  // No section, null, an empty object: nobody is scoped.
  for (std::string_view none : {"", "null", "{}", R"({"a": null})"}) EXPECT_TRUE(parsed(none).all().empty()) << none;
}

TEST(Scopes, NamesMatchRelativeToTheZone) {
  const Scopes s = parsed(kExample);
  const Scope& acme = s.all().at("acme-bot");
  EXPECT_EQ(*acme.zones, std::vector<std::string>{"example.com"});
  EXPECT_EQ(*acme.types, std::vector<std::string>{"TXT"});
  struct Case {
    std::string_view name;
    bool allowed;
  };
  const Case cases[] = {
      {"_acme-challenge.example.com", true},
      {"a._acme-challenge.example.com", true},
      {"a.b._acme-challenge.example.com", true},
      {"example.com", false},                    // the apex
      {"x_acme-challenge.example.com", false},   // not a label boundary
      {"_acme-challenge.a.example.com", false},  // not below the pattern
      {"www.example.com", false},
      {"_acme-challenge.example.org", false},  // another zone's name
      {"_acme-challenge.xexample.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acme.allowsName("example.com", c.name), c.allowed) << c.name;
  const Scope& apex = s.all().at("apex-only");
  EXPECT_TRUE(apex.allowsName("example.com", "example.com"));
  EXPECT_FALSE(apex.allowsName("example.com", "www.example.com"));
  EXPECT_TRUE(apex.allowsZone("anything.org"));  // zones left out: every zone
}

TEST(Scopes, FirstFailingRuleInOrderZonesToolsTypesNames) {
  const Scopes s = parsed(kExample);
  struct Case {
    std::string_view identity;
    Access access;
    std::string_view err;  // empty: allowed
  };
  const Case cases[] = {
      {"write:acme-bot", {"dns.records.ensure", "example.com", {"TXT"}, "_acme-challenge.example.com"}, ""},
      {"write:acme-bot", {"dns.records.ensure", "example.org", {"A"}, "www.example.org"},
       "agent acme-bot may not use zone example.org"},
      {"write:acme-bot", {"dns.records.ensure", "example.com", {"A"}, "www.example.com"},
       "agent acme-bot may not write A records"},
      {"write:acme-bot", {"dns.records.ensure", "example.com", {"TXT"}, "www.example.com"},
       "agent acme-bot may not write www.example.com"},
      // Types and names limit writes only.
      {"write:acme-bot", {"dns.records.list", "example.com", {}, ""}, ""},
      {"write:web-deployer", {"dns.records.delete", "example.org", {"A"}, "www.example.org"},
       "agent web-deployer may not use zone example.org"},
      {"write:web-deployer", {"dns.records.delete", "example.net", {"TXT"}, "www.example.net"},
       "agent web-deployer may not call dns.records.delete"},
      {"write:web-deployer", {"dns.records.ensure_dual", "example.net", {"A", "AAAA"}, "www.example.net"}, ""},
      {"write:web-deployer", {"dns.records.ensure_dual", "example.net", {"A", "MX"}, "www.example.net"},
       "agent web-deployer may not write MX records"},
      {"admin:apex-only", {"ping", "", {}, ""}, "agent apex-only may not call ping"},
      {"admin:someone-else", {"dns.records.delete", "example.org", {"A"}, "www.example.org"}, ""},
  };
  for (const auto& c : cases) {
    auto got = s.check(c.identity, c.access);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.identity << " " << c.access.tool << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.identity << " " << c.access.tool;
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_TRUE(got.error().is(kScopeDenied));
    }
  }
  EXPECT_FALSE(s.mayCall("write:web-deployer", "dns.records.set_proxied"));
  EXPECT_TRUE(s.mayCall("write:acme-bot", "dns.records.set_proxied"));
  EXPECT_FALSE(s.mayUseZone("read:acme-bot", "example.net"));
}

TEST(Scopes, BoundToTheAgentsItWasLoadedWith) {
  Scopes s = parsed(kExample);
  const std::vector<std::string> some{"acme-bot", "web-deployer"};
  auto st = s.bindAgents(some);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "scopes.apex-only: no agent of that name holds a token -- issue its token or remove the scope");

  Scopes narrow = parsed(R"({"acme-bot": {"types": ["TXT"]}})");
  const std::vector<std::string> agents{"acme-bot", "alice"};
  ASSERT_TRUE(narrow.bindAgents(agents));
  EXPECT_TRUE(narrow.mayCall("admin:alice", "setup.apply"));  // known and unscoped
  // An agent the set was not loaded with (its token came with a reload whose
  // scopes failed) may do nothing until the scopes load again.
  EXPECT_FALSE(narrow.mayCall("write:newcomer", "ping"));
  auto refused = narrow.check("write:newcomer", {"dns.records.ensure", "example.com", {"TXT"}, "example.com"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "agent newcomer may not use zone example.com");
}

TEST(Scopes, DescribedOnOneLine) {
  const Scopes s = parsed(kExample);
  EXPECT_EQ(describe(&s.all().at("acme-bot")), "zones=example.com names=_acme-challenge,*._acme-challenge types=TXT");
  EXPECT_EQ(describe(&s.all().at("apex-only")), "names=@ tools=none");
  EXPECT_EQ(describe(nullptr), "-");
}

}  // namespace
}  // namespace zonewarden::identity
