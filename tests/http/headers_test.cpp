/*
 * Checks that header names are canonicalized and that the Headers collection matches names
 * case-insensitively.
 */
#include "http/headers.hpp"

#include <gtest/gtest.h>

namespace zonewarden::http {
namespace {

// Each hyphen-separated word gets an upper-case first letter and lower-case rest; a name with a
// space is not a token and comes back unchanged.
TEST(CanonicalHeaderKey, FollowsGoRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"MCP-PROTOCOL-VERSION", "Mcp-Protocol-Version"},
      {"mcp-session-id", "Mcp-Session-Id"},
      {"x-accel-buffering", "X-Accel-Buffering"},
      {"-leading", "-Leading"},
      {"a--b", "A--B"},
      {"www-authenticate", "Www-Authenticate"},
      {"bad header", "bad header"},  // not a token: left alone
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Headers, MatchWithoutRegardToCase) {
  Headers h;
  h.add("mcp-session-id", "one");
  h.add("MCP-SESSION-ID", "two");
  h.add("Accept", "*/*");
  EXPECT_EQ(h.get("Mcp-Session-Id"), "one");
  EXPECT_EQ(h.values("mcp-SESSION-id").size(), 2u);
  // Fields keep insertion order and store canonical names: "MCP-SESSION-ID" is stored as
  // "Mcp-Session-Id".
  EXPECT_EQ(h.fields()[1].first, "Mcp-Session-Id");
  EXPECT_TRUE(h.has("accept"));
  // A missing key gives an empty string.
  EXPECT_EQ(h.get("Origin"), "");

  // set replaces every value under the key, whatever its case, leaving exactly one.
  h.set("MCP-Session-Id", "three");
  EXPECT_EQ(h.values("Mcp-Session-Id").size(), 1u);
  EXPECT_EQ(h.get("mcp-session-id"), "three");
  h.del("ACCEPT");
  EXPECT_FALSE(h.has("Accept"));
}

}  // namespace
}  // namespace zonewarden::http
