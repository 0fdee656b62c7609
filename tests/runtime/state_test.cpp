#include "runtime/state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "build_settings.hpp"

namespace zonewarden::runtime {
namespace {

constexpr std::string_view kDefaultCompact =
    R"({"catalog":{"git_url":"","git_ref":"main","skill_root":"skills","repo_dir":"","work_dir":"","fetch_seconds":900},)"
    R"("access":{"visibility":"private","read":"agent_registry","write":"agent_registry"},)"
    R"("write":{"enabled":true,"push":true,"open_pr":true},"setup":{"complete":false}})";

constexpr std::string_view kDefaultFile = R"({
  "catalog": {
    "git_url": "",
    "git_ref": "main",
    "skill_root": "skills",
    "repo_dir": "",
    "work_dir": "",
    "fetch_seconds": 900
  },
  "access": {
    "visibility": "private",
    "read": "agent_registry",
    "write": "agent_registry"
  },
  "write": {
    "enabled": true,
    "push": true,
    "open_pr": true
  },
  "setup": {
    "complete": false
  }
}
)";

TEST(Encode, DefaultStateInBothForms) {
  EXPECT_EQ(encode(Defaults()), kDefaultCompact);
  EXPECT_EQ(encodeIndented(Defaults()), kDefaultFile);
}

TEST(Encode, EscapesAndRoundTrips) {
  State s = Defaults();
  s.Catalog.GitURL = "https://example.org/a<b>&c\u2028\"q\"";
  s.Catalog.FetchSecs = -5;
  s.Access.Visibility = " public ";
  s.Write.Push = false;
  s.Setup.Complete = true;
  std::string text = encode(s);
  EXPECT_NE(text.find(R"("git_url":"https://example.org/a\u003cb\u003e\u0026c\u2028\"q\"")"), std::string::npos)
      << text;
  auto back = decode(encodeIndented(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(ConfirmDigest, DependsOnlyOnValues) {
  auto d = Defaults().ConfirmDigest();
  ASSERT_TRUE(d);
  // SHA-256 of kDefaultCompact, computed outside the program.
  EXPECT_EQ(*d, "c3f22b259b16c2cbe1a45d87a15408350d30f3b0a23ed60966514430730de511");
  EXPECT_EQ(*Defaults().ConfirmDigest(), *d);

  State other = Defaults();
  other.Catalog.FetchSecs = 901;
  EXPECT_NE(*other.ConfirmDigest(), *d);
}

TEST(Decode, ReadingRules) {
  // Absent sections and members stay empty; keys match without regard to
  // case; the later duplicate wins; null leaves a field; unknown keys and a
  // section repeated with other members are merged as a decoder would.
  auto s = decode(R"({
    "CATALOG": {"Git_Url": "https://a", "fetch_seconds": 7, "fetch_seconds": 8, "extra": [1]},
    "catalog": {"git_ref": "dev", "skill_root": null},
    "write": {"push": true},
    "unknown": {"x": 1}
  })");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Catalog.GitURL, "https://a");
  EXPECT_EQ(s->Catalog.GitRef, "dev");
  EXPECT_EQ(s->Catalog.SkillRoot, "");
  EXPECT_EQ(s->Catalog.FetchSecs, 8);
  EXPECT_EQ(s->Access, Access{});
  EXPECT_EQ(s->Write, (Write{false, true, false}));
  EXPECT_FALSE(s->Setup.Complete);
}

TEST(Decode, Errors) {
  for (std::string_view bad : {"", "[]", R"({"catalog":{}} {})", R"({"catalog":{"fetch_seconds":"9"}})",
                               R"({"catalog":{"fetch_seconds":1.5}})", R"({"access":"private"})",
                               R"({"write":{"enabled":"yes"}})"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

std::string privatePrefix() { return std::string(build::kPrivateOrgPrefix); }

TEST(Validate, Rules) {
  struct Case {
    std::string name;
    std::function<void(State&)> edit;  // applied to Defaults()
    std::string want;                  // "" = passes
  };
  const Case cases[] = {
      {"defaults", [](State&) {}, ""},
      {"visibility Public", [](State& s) { s.Access.Visibility = "Public"; },
       "access.visibility must be private or public"},
      {"visibility other", [](State& s) { s.Access.Visibility = "internal"; },
       "access.visibility must be private or public"},
      {"visibility padded", [](State& s) { s.Access.Visibility = " public "; }, ""},
      {"read public, visibility private", [](State& s) { s.Access.Read = "public"; },
       "access.read=public requires access.visibility=public"},
      {"read public, empty url",
       [](State& s) {
         s.Access = {"public", "public", "agent_registry"};
       },
       "access.read=public refused for a private git_url"},
      {"read public, blank url",
       [](State& s) {
         s.Access = {"public", "public", "agent_registry"};
         s.Catalog.GitURL = " \t";
       },
       "access.read=public refused for a private git_url"},
      {"read public, scp remote",
       [](State& s) {
         s.Access = {"public", "public", "agent_registry"};
         s.Catalog.GitURL = "  GIT@example.org:team/skills.git";
       },
       "access.read=public refused for a private git_url"},
      {"read public, private organisation in upper case",
       [](State& s) {
         s.Access = {"public", "public", "agent_registry"};
         std::string upper;
         for (char c : privatePrefix()) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
         s.Catalog.GitURL = "https://" + upper + "skills.git";
       },
       "access.read=public refused for a private git_url"},
      {"read public, public host",
       [](State& s) {
         s.Access = {" public ", "public", "agent_registry"};
         s.Catalog.GitURL = "https://example.org/open/skills.git";
       },
       ""},
      {"read Public is free text", [](State& s) { s.Access.Read = "Public"; }, ""},
      {"write public, private", [](State& s) { s.Access.Write = "public"; }, "write is never public"},
      {"write public, public",
       [](State& s) {
         s.Access = {"public", "agent_registry", "public"};
       },
       "write is never public"},
      {"complete without url", [](State& s) { s.Setup.Complete = true; },
       "setup.complete requires catalog.git_url"},
      {"complete with blank url",
       [](State& s) {
         s.Setup.Complete = true;
         s.Catalog.GitURL = "  ";
       },
       "setup.complete requires catalog.git_url"},
      {"complete with url",
       [](State& s) {
         s.Setup.Complete = true;
         s.Catalog.GitURL = "git@example.org:x.git";
       },
       ""},
      {"first failure wins",
       [](State& s) {
         s.Access = {"nope", "public", "public"};
         s.Setup.Complete = true;
       },
       "access.visibility must be private or public"},
  };
  for (const auto& c : cases) {
    State s = Defaults();
    c.edit(s);
    auto got = s.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(Validate, FillsOnlyAnEmptyVisibility) {
  EXPECT_EQ(Validate(nullptr).error().message(), "runtime is nil");
  for (std::string v : {"", " \t\n"}) {
    State s;
    ASSERT_TRUE(s.Validate());
    s.Access.Visibility = v;
    ASSERT_TRUE(s.Validate());
    EXPECT_EQ(s.Access.Visibility, "private");
  }
  State padded;
  padded.Access.Visibility = " public ";
  ASSERT_TRUE(padded.Validate());
  EXPECT_EQ(padded.Access.Visibility, " public ");
}

TEST(LooksPrivate, FoldsUnicodeCapitalsThatLowerToASCII) {
  // U+0130 lower-cases to "i" and U+212A to "k": a remote spelled with them
  // must not pass for a public one.
  std::string lookalike;
  for (char c : privatePrefix()) {
    if (c == 'i') lookalike += "\u0130";
    else if (c == 'k') lookalike += "\u212A";
    else lookalike += c;
  }
  EXPECT_TRUE(looksPrivate("https://" + lookalike + "repo"));
  EXPECT_TRUE(looksPrivate("https://" + privatePrefix() + "repo"));
  EXPECT_TRUE(looksPrivate("\u00a0git@host:x"));  // Unicode white space is trimmed
  EXPECT_FALSE(looksPrivate("https://example.org/git@x"));
}

}  // namespace
}  // namespace zonewarden::runtime
