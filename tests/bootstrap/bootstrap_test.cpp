#include "bootstrap/bootstrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <sstream>

#include "auth/agents/registry.hpp"
#include "core/fs.hpp"
#include "support/tempdir.hpp"

namespace zonewarden::bootstrap {
namespace {

using test::TempDir;

unsigned modeOf(const std::string& path) {
  auto st = core::fs::lstat(path);
  EXPECT_TRUE(st) << path;
  return st ? st->st_mode & 07777 : 0;
}

// Runs the command inside dir so that relative paths resolve there.
struct Run {
  int status;
  std::string out, err;
};
Run runIn(const std::string& dir, const std::vector<std::string>& args) {
  char saved[PATH_MAX];
  EXPECT_NE(::getcwd(saved, sizeof saved), nullptr);
  EXPECT_EQ(::chdir(dir.c_str()), 0);
  std::ostringstream out, err;
  int status = runBootstrap(args, out, err);
  EXPECT_EQ(::chdir(saved), 0);
  return {status, out.str(), err.str()};
}

// The secret handed over in the out file: a line feed ends it, and the
// admin directory's registry knows it under the agent's name.
std::string secretIn(const TempDir& t, const std::string& out, const std::string& adminDir, const std::string& name) {
  std::string content = t.read(out);
  EXPECT_TRUE(content.ends_with("\n"));
  std::string secret = content.substr(0, content.size() - 1);
  EXPECT_EQ(secret.size(), 43u);
  auto reg = auth::agents::Load(adminDir);
  EXPECT_TRUE(reg) << reg.error().message();
  if (reg) {
    EXPECT_EQ(reg->Lookup(secret), name);
  }
  return secret;
}

TEST(RunBootstrap, IssuesIntoANewDirectoryAndNeverPrintsTheSecret) {
  TempDir t;
  t.mkdir("etc", 0755);
  auto r = runIn(t.path(), {"--admin-dir", "etc/tokens/admin", "-name=alice", "-out", "alice.secret", "extra"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "alice.secret\n");  // as given, not made absolute
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(modeOf(t.path("etc/tokens")), 0700u);
  EXPECT_EQ(modeOf(t.path("etc/tokens/admin")), 0700u);
  EXPECT_EQ(modeOf(t.path("alice.secret")), 0600u);
  const std::string secret = secretIn(t, "alice.secret", t.path("etc/tokens/admin"), "alice");
  EXPECT_EQ(r.out.find(secret), std::string::npos);
}

TEST(RunBootstrap, NarrowsAnExistingWideDirectory) {
  TempDir t;
  t.mkdir("admin", 0755);
  auto r = runIn(t.path(), {"-admin-dir", t.path("admin"), "-name", "ops", "-out", t.path("ops.secret")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(t.path("admin")), 0700u);
  secretIn(t, t.path("ops.secret"), t.path("admin"), "ops");
}

TEST(RunBootstrap, SecondRunForTheSameNameChangesNothing) {
  TempDir t;
  const std::vector<std::string> args = {"-admin-dir", "admin", "-name", "alice", "-out", "alice.secret"};
  ASSERT_EQ(runIn(t.path(), args).status, 0);
  const std::string before = t.read("alice.secret");
  const std::string token = t.read("admin/alice.token");

  auto r = runIn(t.path(), args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "agent \"alice\" already has a token; revoke it first to rotate\n");
  EXPECT_EQ(t.read("alice.secret"), before);
  EXPECT_EQ(t.read("admin/alice.token"), token);
}

TEST(RunBootstrap, ExistingOutPathRollsTheTokenBack) {
  TempDir t;
  t.mkdir("admin");
  t.writeFile("admin/old.token", "kept");
  t.writeFile("taken", "someone else's");
  t.symlink(t.path("nowhere"), "dangling");
  for (std::string out : {"taken", "dangling"}) {
    SCOPED_TRACE(out);
    auto r = runIn(t.path(), {"-admin-dir", "admin", "-name", "bob", "-out", out});
    EXPECT_EQ(r.status, 1);
    // Relative on the command line, absolute in the message.
    EXPECT_TRUE(r.err.starts_with("could not create " + t.path(out) + " (registry rolled back): ")) << r.err;
    EXPECT_EQ(t.list("admin"), std::vector<std::string>{"old.token"});
  }
  EXPECT_EQ(t.read("taken"), "someone else's");
  EXPECT_FALSE(t.exists("nowhere"));
}

TEST(RunBootstrap, UsageErrors) {
  TempDir t;
  const std::string combined = "bootstrap-admin requires --admin-dir, --name, and --out\n";
  const std::vector<std::vector<std::string>> missing = {
      {"-admin-dir", "a", "-out", "o"},
      {"-admin-dir", "a", "-name", "n"},
      {"-name", "n", "-out", "o"},
      {"-admin-dir", "a", "-name", "", "-out", "o"},
      {},
  };
  for (const auto& args : missing) {
    auto r = runIn(t.path(), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, combined);
  }
  auto bad = runIn(t.path(), {"-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("-admin-dir"), std::string::npos) << "usage goes with the parse error: " << bad.err;
  EXPECT_NE(bad.err.find("0600 file to receive the secret (created, not printed)"), std::string::npos);
  EXPECT_TRUE(t.list().empty());
}

TEST(Issue, RefusalsBeforeAnyToken) {
  TempDir t;
  auto name = Issue(t.path("admin"), "Alice", t.path("o"));
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "agent name \"Alice\" may use only a-z, 0-9 and '-'");
  auto out = Issue(t.path("admin"), "alice", "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "out file is required; the secret is not printed");
  EXPECT_FALSE(t.exists("admin"));

  t.writeFile("file", "x");
  auto notDir = Issue(t.path("file/admin"), "alice", t.path("o"));
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().sysErrno(), ENOTDIR) << notDir.error().message();

  // A link in place of the admin directory is never chmod-ed through.
  t.mkdir("target", 0755);
  t.symlink(t.path("target"), "linked");
  auto link = Issue(t.path("linked"), "alice", t.path("o"));
  ASSERT_FALSE(link);
  EXPECT_EQ(modeOf(t.path("target")), 0755u);
  EXPECT_TRUE(t.list("target").empty());

  // A directory the registry refuses: its message, no token.
  t.mkdir("theirs", 0700);
  t.chown("theirs", test::otherUid(), 0);
  auto refused = Issue(t.path("theirs"), "alice", t.path("o"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("registry is not usable, refusing to write to it: "))
      << refused.error().message();
  EXPECT_FALSE(t.exists("o"));
}

TEST(Issue, FailedWriteRemovesTheFileAndRevokes) {
  TempDir t;
  t.mkdir("admin");
  auto failing = [](int, std::string_view) -> core::Status { return core::fail(core::Error::fromErrno(ENOSPC)); };
  auto st = detail::issueWith(t.path("admin"), "alice", t.path("o"), failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + t.path("o") + ": no space left on device");
  EXPECT_FALSE(t.exists("o"));
  EXPECT_TRUE(t.list("admin").empty());
}

}  // namespace
}  // namespace zonewarden::bootstrap
