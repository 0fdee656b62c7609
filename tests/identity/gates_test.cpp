#include "identity/gates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "support/tempdir.hpp"

namespace zonewarden::identity {
namespace {

using test::TempDir;

TEST(LoadDir, BlankOrEmptyIsAnEmptyTier) {
  TempDir t;
  t.mkdir("empty");
  for (std::string_view dir : {std::string_view(""), std::string_view(" \t\n")}) {
    auto live = LoadDir(dir);
    ASSERT_TRUE(live) << live.error().message();
    EXPECT_EQ(*live, nullptr);
  }
  auto empty = LoadDir(t.path("empty"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, nullptr);
}

TEST(LoadDir, OtherFailuresStopStartUp) {
  TempDir t;
  // A missing directory whose name happens to hold the empty-directory
  // text is still a missing directory.
  for (std::string rel : {"missing", "no *.token files"}) {
    auto live = LoadDir(t.path(rel));
    ASSERT_FALSE(live) << rel;
    EXPECT_TRUE(live.error().message().starts_with("cannot resolve agent token directory " + t.path(rel) + ": "))
        << live.error().message();
  }
  t.mkdir("loose", 0770);
  auto loose = LoadDir(std::string(" ").append(t.path("loose")).append(" "));
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().message(), "agent token directory " + t.path("loose") +
                                         " must not be group- or world-writable, is 0770 -- chmod 0700 " +
                                         t.path("loose"));
}

TEST(LoadDir, LoadsTheAgents) {
  TempDir t;
  t.mkdir("d");
  t.writeFile("d/alice.token", "tok-a\n");
  auto live = LoadDir(t.path("d"));
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_NE(*live, nullptr);
  EXPECT_EQ((*live)->Len(), 1u);
  EXPECT_EQ((*live)->Lookup("tok-a"), "alice");
}

TEST(Gates, IdentifyHighestTierFirst) {
  TempDir t;
  for (auto d : {"admin", "write", "read"}) t.mkdir(d);
  t.writeFile("admin/alice.token", "tok-alice");
  t.writeFile("admin/shared.token", "tok-both");
  t.writeFile("write/carol.token", "tok-carol");
  t.writeFile("write/also.token", "tok-both");
  t.writeFile("read/bob.token", "tok-bob");
  Gates g;
  g.Admin = *LoadDir(t.path("admin"));
  g.Write = *LoadDir(t.path("write"));
  g.Read = *LoadDir(t.path("read"));

  struct Case {
    std::string_view token;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"tok-alice", "admin:alice"},  {" tok-alice\n", "admin:alice"}, {"tok-carol", "write:carol"},
      {"tok-bob", "read:bob"},       {"tok-both", "admin:shared"},    {"tok-nobody", std::nullopt},
      {"", std::nullopt},            {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(g.Identify(c.token), c.want) << c.token;

  g.Admin = nullptr;  // an absent tier is skipped
  EXPECT_EQ(g.Identify("tok-both"), "write:also");
  EXPECT_EQ(g.Identify("tok-alice"), std::nullopt);
  EXPECT_EQ(Gates{}.Identify("tok-bob"), std::nullopt);
}

TEST(Gates, OneTokenInTwoTiersAndWeakTokens) {
  TempDir t;
  for (auto d : {"admin", "write", "read"}) t.mkdir(d);
  const std::string strong(32, 's');
  t.writeFile("admin/alice.token", strong);
  t.writeFile("write/bob.token", " x\n");  // one byte once trimmed
  t.writeFile("read/carol.token", std::string(31, 'c'));
  Gates g;
  g.Admin = *LoadDir(t.path("admin"));
  g.Write = *LoadDir(t.path("write"));
  g.Read = *LoadDir(t.path("read"));
  EXPECT_TRUE(g.CheckDistinct());
  const auto warnings = g.WeakTokenWarnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "warning: agent token " + t.path("write/bob.token") +
                             " is 1 bytes, shorter than 32: a short token can be guessed -- replace it with a random "
                             "one (openssl rand -hex 32 > " + t.path("write/bob.token") + ")");
  EXPECT_TRUE(warnings[1].starts_with("warning: agent token " + t.path("read/carol.token") + " is 31 bytes"));

  t.writeFile("read/dave.token", strong + "\n");
  g.Read = *LoadDir(t.path("read"));
  auto twice = g.CheckDistinct();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "agents admin/alice and read/dave hold the same token -- revoke or re-issue one of them");
}

// A set of gates from {tier, name, token} entries.
std::shared_ptr<const Gates> gatesOf(const TempDir& t, std::string_view set,
                                     std::vector<std::tuple<std::string, std::string, std::string>> agents) {
  const std::string root = t.mkdir(set);
  for (auto d : {"admin", "write", "read"}) t.mkdir(std::string(set) + "/" + d);
  for (const auto& [tier, name, token] : agents) t.writeFile(root + "/" + tier + "/" + name + ".token", token);
  auto g = std::make_shared<Gates>();
  g->Admin = *LoadDir(root + "/admin");
  g->Write = *LoadDir(root + "/write");
  g->Read = *LoadDir(root + "/read");
  return g;
}

TEST(Gates, ChangedNamesWhoLostTheTokenTheyHad) {
  TempDir t;
  auto before = gatesOf(t, "before",
                        {{"admin", "alice", "tok-alice"},
                         {"write", "bob", "tok-bob"},
                         {"write", "dave", "tok-dave"},
                         {"read", "carol", "tok-carol"},
                         {"read", "erin", "tok-erin"}});
  // alice and erin unchanged (white space aside), bob moved to read, dave
  // re-issued, carol revoked, frank new.
  auto after = gatesOf(t, "after",
                       {{"admin", "alice", "tok-alice"},
                        {"read", "bob", "tok-bob"},
                        {"write", "dave", "tok-dave-2"},
                        {"read", "erin", "tok-erin\n"},
                        {"write", "frank", "tok-frank"}});
  EXPECT_EQ(before->Changed(*after), (std::vector<std::string>{"write:bob", "write:dave", "read:carol"}));
  EXPECT_EQ(after->Changed(*after), std::vector<std::string>{});
  // A tier with no registry at all loses every agent of it.
  auto noRead = std::make_shared<Gates>(*before);
  noRead->Read = nullptr;
  EXPECT_EQ(before->Changed(*noRead), (std::vector<std::string>{"read:carol", "read:erin"}));
}

// Lookups on many threads while the set is replaced see the old set or the
// new one whole. Run under ThreadSanitizer as well.
TEST(LiveGates, ReplaceWhileIdentifying) {
  TempDir t;
  auto one = gatesOf(t, "one", {{"admin", "alice", "tok-a"}, {"read", "bob", "tok-b"}});
  auto two = gatesOf(t, "two", {{"admin", "alice", "tok-a"}, {"write", "bob", "tok-b"}});
  LiveGates live(one);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto bob = live.Identify("tok-b");
        if (live.Identify("tok-a") != "admin:alice" || !bob || (*bob != "read:bob" && *bob != "write:bob")) ++wrong;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(live.Replace(i % 2 == 0 ? two : one), i % 2 == 0 ? one : two);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(live.Current(), one);
}

}  // namespace
}  // namespace zonewarden::identity
