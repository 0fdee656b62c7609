/*
 * Tests how bearer credentials are taken apart and checked. BearerFromAuthorization pulls the
 * token out of an Authorization value. TokenID extracts the identifier part of a token that starts
 * with one of the two build-time prefixes. TokenFingerprint gives a short hex digest for logs.
 * Validator accepts only one shared token, which can be set and replaced at runtime.
 */
#include "auth/bearer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "auth/validator.hpp"
#include "build_settings.hpp"

namespace zonewarden::auth {
namespace {

TEST(BearerFromAuthorization, Table) {
  struct Case {
    std::string_view value, want;
  };
  // Whitespace is trimmed first, including Unicode spaces. A leading "Bearer" in any letter case
  // is then removed only when more text follows it; any other scheme is kept as part of the token.
  const Case cases[] = {
      {"Bearer tok", "tok"},
      {"bearer tok", "tok"},
      {"BEARER tok", "tok"},
      {"  Bearer   tok \t", "tok"},
      {"tok", "tok"},
      {"  tok  ", "tok"},
      {"Bearer", "Bearer"},  // the scheme word alone is the token
      {"Bearer ", "Bearer"},  // trimmed first, so no scheme is left
      {"Basic dXNlcjpw", "Basic dXNlcjpw"},
      {"Bearertok", "Bearertok"},
      {"", ""},
      {"\u00a0Bearer tok\u00a0", "tok"},
  };
  for (const auto& c : cases) EXPECT_EQ(BearerFromAuthorization(c.value), c.want) << c.value;
}

TEST(TokenID, PrefixedTokensOnly) {
  const std::string p1(build::kTokenPrefixPlatform), p2(build::kTokenPrefixSecond);
  struct Case {
    std::string value, want;
  };
  // The ID is the prefix plus the text up to the first '.'. The part between prefix and dot must
  // not be empty, a dot must be present, and the prefix must come at the very start.
  const Case cases[] = {
      {p1 + "abc123.s3cr3t", p1 + "abc123"},
      {p2 + "k9.s3cr3t.more", p2 + "k9"},
      {"Bearer " + p2 + "k9.s3cr3t", p2 + "k9"},
      {"Bearer  " + p2 + "k9.s3cr3t ", p2 + "k9"},
      {"bearer " + p2 + "k9.s3cr3t", ""},  // only the exact scheme spelling is dropped
      {p1 + "nodot", ""},
      {p1 + ".secret", ""},
      {p2 + ".secret", ""},
      {p1, ""},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ", ""},
      {"x" + p2 + "k9.s", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenID(c.value), c.want) << c.value;
}

TEST(TokenFingerprint, FirstTwelveHexOfDigest) {
  // This is the start of the standard SHA-256 test vector for "abc".
  const std::string abc = "ba7816bf8f01";  // SHA-256("abc")
  EXPECT_EQ(TokenFingerprint("abc"), abc);
  EXPECT_EQ(TokenFingerprint("Bearer abc"), abc);
  EXPECT_EQ(TokenFingerprint("Bearer  abc  "), abc);
  // The lower-case scheme word is not stripped, so the digest covers "bearer abc" as a whole.
  EXPECT_NE(TokenFingerprint("bearer abc"), abc);  // whole value, scheme word included
  EXPECT_EQ(TokenFingerprint(""), "");
  EXPECT_EQ(TokenFingerprint(" \t "), "");
  // After trimming, the value "Bearer " is empty and has no fingerprint, whereas
  // BearerFromAuthorization treats the bare word as the token itself.
  EXPECT_EQ(TokenFingerprint("Bearer "), "");
}

TEST(Validator, AcceptsOnlyTheSharedToken) {
  Validator v;
  // Before any SetToken call, no value is valid, not even the empty one.
  EXPECT_FALSE(v.Valid("anything"));
  EXPECT_FALSE(v.Valid(""));

  // The stored token is trimmed, so the surrounding whitespace here is not part of it.
  ASSERT_TRUE(v.SetToken("  shared-tok \n"));
  EXPECT_TRUE(v.Valid("shared-tok"));
  EXPECT_TRUE(v.Valid(" shared-tok\t"));
  for (std::string_view bad : {"shared-to", "shared-tokk", "Shared-tok", "", "  ", "hared-tok"}) {
    EXPECT_FALSE(v.Valid(bad)) << bad;
  }
  // ValidHeader accepts the scheme word in any letter case, or no scheme at all, but not another
  // scheme such as Basic.
  EXPECT_TRUE(v.ValidHeader("bearer shared-tok"));
  EXPECT_TRUE(v.ValidHeader("shared-tok"));
  EXPECT_FALSE(v.ValidHeader("Basic shared-tok"));

  // The \x01 byte is refused, and the token set before stays in force.
  auto bad = v.SetToken("a\x01z");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "shared token must not contain control characters");
  EXPECT_TRUE(v.Valid("shared-tok")) << "a refused token must leave the old one in force";

  // Setting a token that is all whitespace leaves no token set, so the old one stops matching.
  ASSERT_TRUE(v.SetToken("   "));
  EXPECT_FALSE(v.Valid("shared-tok"));
}

}  // namespace
}  // namespace zonewarden::auth
