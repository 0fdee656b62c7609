#include "identity/tiers.hpp"

#include <gtest/gtest.h>

namespace zonewarden::identity {
namespace {

TEST(Split, Table) {
  struct Case {
    std::string_view identity, tier, slug, err;
  };
  const Case cases[] = {
      {"admin:alice", "admin", "alice", ""},
      {"  write:bob \n", "write", "bob", ""},
      {"read:x", "read", "x", ""},
      {"admin:a:b", "admin", "a:b", ""},
      {"admin", "", "", "identity \"admin\" is not tier:slug"},
      {":alice", "", "", "identity \":alice\" is not tier:slug"},
      {" admin: ", "", "", "identity \"admin:\" is not tier:slug"},
      {"", "", "", "identity \"\" is not tier:slug"},
      {"(shared token)", "", "", "identity \"(shared token)\" is not tier:slug"},
      {"Admin:alice", "", "", "unknown tier \"Admin\""},
      {"root:alice", "", "", "unknown tier \"root\""},
      {"admin :alice", "", "", "unknown tier \"admin \""},
  };
  for (const auto& c : cases) {
    auto got = Split(c.identity);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.identity << ": " << got.error().message();
      EXPECT_EQ(got->Tier, c.tier);
      EXPECT_EQ(got->Slug, c.slug);
    } else {
      ASSERT_FALSE(got) << c.identity;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(Permits, RankAtLeastRequired) {
  struct Case {
    std::string_view identity, required;
    bool want;
  };
  const Case cases[] = {
      {"admin:a", "admin", true},  {"admin:a", "write", true}, {"admin:a", "read", true},
      {"write:a", "admin", false}, {"write:a", "write", true}, {"write:a", "read", true},
      {"read:a", "write", false},  {"read:a", "read", true},   {"write", "read", false},
      {"(shared token)", "read", false}, {"", "read", false}, {"Admin:a", "read", false},
      {"admin:a", "root", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Permits(c.identity, c.required), c.want) << c.identity << " for " << c.required;
  }
  EXPECT_LT(Rank("read"), Rank("write"));
  EXPECT_LT(Rank("write"), Rank("admin"));
  EXPECT_EQ(Rank("ADMIN"), 0);
}

}  // namespace
}  // namespace zonewarden::identity
