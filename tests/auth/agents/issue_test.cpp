/*
 * Tests the issuing and revoking of agent tokens: NewSecret makes the secret text, Issue writes it
 * as "<name>.token" into a token directory, and Revoke deletes that file. Load reads the directory
 * back into a registry, so a freshly issued token can be looked up by its secret. The tests pin
 * down the exact refusal messages: names are validated before the directory is checked, a file
 * already present is never replaced, and a failed write is cleaned up or named for manual removal.
 */
#include "auth/agents/issue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "auth/agents/registry.hpp"
#include "core/fs.hpp"
#include "support/tempdir.hpp"

namespace zonewarden::auth::agents {
namespace {

using test::TempDir;

// Accepts only the unpadded URL-safe base64 alphabet; '=' and '+' are rejected, and an empty
// string passes.
bool base64urlText(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(NewSecret, FreshUrlSafeText) {
  auto a = NewSecret();
  auto b = NewSecret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_TRUE(base64urlText(*a)) << *a;
  // Two calls in a row must give different secrets.
  EXPECT_NE(*a, *b);
}

TEST(Issue, WritesA0600FileThatLoads) {
  TempDir t;
  const std::string d = t.mkdir("d");
  auto tok = Issue(d, "alice");
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->size(), 43u);
  EXPECT_TRUE(base64urlText(*tok));
  // The file holds the token followed by exactly one newline.
  EXPECT_EQ(t.read("d/alice.token"), *tok + "\n");
  auto st = core::fs::lstat(t.path("d/alice.token"));
  ASSERT_TRUE(st);
  // 07777 also keeps the setuid, setgid and sticky bits, so any of them being set would fail the
  // check as well.
  EXPECT_EQ(st->st_mode & 07777, 0600u);

  auto reg = Load(d);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->Lookup(*tok), "alice");
}

TEST(Issue, NeverOverwritesAndRotatesAfterRevoke) {
  TempDir t;
  const std::string d = t.mkdir("d");
  auto first = Issue(d, "alice");
  ASSERT_TRUE(first);

  auto again = Issue(d, "alice");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "agent \"alice\" already has a token; revoke it first to rotate");
  // The refused second Issue leaves the first token's file byte for byte as it was.
  EXPECT_EQ(t.read("d/alice.token"), *first + "\n");

  ASSERT_TRUE(Revoke(d, "alice"));
  EXPECT_FALSE(t.exists("d/alice.token"));
  auto second = Issue(d, "alice");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->size(), 43u);
  EXPECT_NE(*second, *first);

  auto gone = Revoke(d, "bob");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "agent \"bob\" has no token here; nothing was revoked");
}

TEST(Issue, DanglingLinkAtTargetIsNotFollowed) {
  TempDir t;
  const std::string d = t.mkdir("d");
  // The link at the target points to a path that does not exist. Issue must treat the link as an
  // existing token, and not create a file through it.
  t.symlink(t.path("planted"), "d/alice.token");
  auto tok = Issue(d, "alice");
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "agent \"alice\" already has a token; revoke it first to rotate");
  EXPECT_FALSE(t.exists("planted"));
}

TEST(IssueRevoke, RefuseBadNamesAndUnusableDirectories) {
  TempDir t;
  // Mode 0770 makes the directory group-writable, which every write path refuses.
  const std::string d = t.mkdir("d", 0770);
  const std::string dirMsg =
      "agent token directory " + d + " must not be group- or world-writable, is 0770 -- chmod 0700 " + d;

  // The name is rejected even though the directory is also unusable. This shows names are checked
  // before the directory.
  auto badName = Issue(d, "Alice");
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().message(), "agent name \"Alice\" may use only a-z, 0-9 and '-'");
  auto badRevoke = Revoke(d, "-x");
  ASSERT_FALSE(badRevoke);
  EXPECT_EQ(badRevoke.error().message(), "agent name \"-x\" may not start or end with '-'");

  auto w = Issue(d, "alice");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "registry is not usable, refusing to write to it: " + dirMsg);
  t.writeFile("d/alice.token", "x");
  auto r = Revoke(d, "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registry is not usable, refusing to modify it: " + dirMsg);
  // The refused Revoke leaves the existing file in place.
  EXPECT_TRUE(t.exists("d/alice.token"));
  EXPECT_EQ(t.list("d"), std::vector<std::string>{"alice.token"});
}

// A write that fails part-way (here: the file-size limit) must not leave a
// truncated token behind.
TEST(Issue, FailedWriteLeavesNothing) {
  TempDir t;
  const std::string d = t.mkdir("d");
  // The file-size limit is cut to 10 bytes, shorter than the token plus newline that Issue writes.
  // SIGXFSZ is ignored, so the write fails with EFBIG instead of killing the process.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto tok = Issue(d, "alice");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().message().starts_with(
      "could not write the token for \"alice\"; nothing was left behind, retry is safe: write: "))
      << tok.error().message();
  EXPECT_EQ(tok.error().sysErrno(), EFBIG);
  // No partial token file and no temporary file may remain in the directory.
  EXPECT_TRUE(t.list("d").empty());
}

TEST(Issue, CleanUpSaysWhatWasLeftBehind) {
  TempDir t;
  const std::string d = t.mkdir("d");
  t.writeFile("d/alice.token", "partial");
  auto dirfd = core::fs::openDirNoFollow(d);
  ASSERT_TRUE(dirfd);
  const core::Error cause("disk on fire");

  // The file exists, so removal succeeds. The message then says retry is safe and keeps the cause
  // attached.
  auto removed = cleanUpFailedIssue(dirfd->get(), "alice.token", "write", "alice", cause);
  EXPECT_EQ(removed.message(),
            "could not write the token for \"alice\"; nothing was left behind, retry is safe: disk on fire");
  ASSERT_NE(removed.cause(), nullptr);
  EXPECT_FALSE(t.exists("d/alice.token"));

  // Removal fails now: the message names the file to delete by hand.
  auto stuck = cleanUpFailedIssue(dirfd->get(), "alice.token", "close", "alice", cause);
  EXPECT_TRUE(
      stuck.message().starts_with("could not close the token for \"alice\" (disk on fire), and the partial file "
                                  "could not be removed either (remove alice.token: "))
      << stuck.message();
  EXPECT_TRUE(stuck.message().ends_with("): delete alice.token on the host before retrying")) << stuck.message();
}

}  // namespace
}  // namespace zonewarden::auth::agents
