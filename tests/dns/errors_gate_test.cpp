#include <gtest/gtest.h>

#include "dns/errors.hpp"
#include "dns/gate.hpp"

namespace zonewarden::dns {
namespace {

TEST(PublicErr, RedactsEveryOccurrenceOfTheToken) {
  const std::string token = "cf-Secret-42";
  struct Case {
    std::string text, token, want;
  };
  const Case cases[] = {
      {"cloudflare: HTTP 403", token, "cloudflare: HTTP 403"},
      {"bad token cf-Secret-42", token, "bad token [redacted]"},
      {"cf-Secret-42cf-Secret-42 and cf-Secret-42.", token, "[redacted][redacted] and [redacted]."},
      {"cf-secret-42 differs in case", token, "cf-secret-42 differs in case"},
      {"cf-Secret-4 is only a prefix", token, "cf-Secret-4 is only a prefix"},
      {"anything", "", "anything"},
      {"aaaa", "aa", "[redacted][redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(publicErr(core::Error(c.text), c.token).message(), c.want) << c.text;
}

TEST(PublicErr, KeepsTheCauseOnlyWhenNothingWasRedacted) {
  const core::ErrorKind kind{"test"};
  core::Error inner(kind, "cause with cf-Secret-42");
  auto clean = core::Error::wrap("outer", inner);
  EXPECT_NE(publicErr(clean, "cf-Secret-42").cause(), nullptr);
  auto leaky = core::Error::wrap("outer: cause with cf-Secret-42", inner);
  auto out = publicErr(leaky, "cf-Secret-42");
  EXPECT_EQ(out.message(), "outer: cause with [redacted]");
  EXPECT_EQ(out.cause(), nullptr);
  EXPECT_FALSE(out.is(kind));

  core::Result<int> ok = 7;
  EXPECT_EQ(publicErr(ok, "x").value(), 7);
  core::Result<int> bad = core::fail("x marks");
  EXPECT_EQ(publicErr(bad, "x").error().message(), "[redacted] marks");
}

TEST(RequireWrite, Tiers) {
  const std::pair<std::string_view, bool> cases[] = {
      {"admin:ada", true},  {"write:wes", true},  {" write:wes ", true}, {"read:rita", false},
      {"write", false},     {"write:", false},    {"", false},           {"(shared token)", false},
      {"owner:x", false},   {"WRITE:wes", false}, {":wes", false},
  };
  for (const auto& [identity, allowed] : cases) {
    mcp::RequestContext ctx;
    ctx.identity = std::string(identity);
    auto got = requireWrite(ctx);
    EXPECT_EQ(bool(got), allowed) << identity;
    if (!got) {
      EXPECT_EQ(got.error().message(), "not permitted: dns writes require a write token");
    }
  }
}

}  // namespace
}  // namespace zonewarden::dns
