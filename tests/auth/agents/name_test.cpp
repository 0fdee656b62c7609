/*
 * Table test of ValidateName: each name is either accepted or refused with one exact message. The
 * table fixes the order of the rules: emptiness, then length, then surrounding whitespace, then
 * the a-z, 0-9 and '-' character set, then a '-' at either end.
 */
#include "auth/agents/name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zonewarden::auth::agents {
namespace {

TEST(ValidateName, Table) {
  struct Case {
    std::string name;
    // A non-empty want is the whole expected error message.
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"a", ""},
      {std::string(64, 'z'), ""},
      {"ci-bot-2", ""},
      {"", "agent name is empty"},
      {std::string(65, 'a'), "agent name is longer than 64 characters"},
      // Length wins over every later rule.
      {std::string(65, 'A'), "agent name is longer than 64 characters"},
      {" alice", "agent name has leading or trailing whitespace"},
      {"alice\n", "agent name has leading or trailing whitespace"},
      {"alice\u00a0", "agent name has leading or trailing whitespace"},  // Unicode white space
      {"al ice", "agent name \"al ice\" may use only a-z, 0-9 and '-'"},
      {"Alice", "agent name \"Alice\" may use only a-z, 0-9 and '-'"},
      {"bob.old", "agent name \"bob.old\" may use only a-z, 0-9 and '-'"},
      {"a_b", "agent name \"a_b\" may use only a-z, 0-9 and '-'"},
      {"caf\u00e9", "agent name \"caf\u00e9\" may use only a-z, 0-9 and '-'"},
      {"x\xff", "agent name \"x\\xff\" may use only a-z, 0-9 and '-'"},
      {"-alice", "agent name \"-alice\" may not start or end with '-'"},
      {"alice-", "agent name \"alice-\" may not start or end with '-'"},
      {"-", "agent name \"-\" may not start or end with '-'"},
  };
  for (const auto& c : cases) {
    auto got = ValidateName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace zonewarden::auth::agents
