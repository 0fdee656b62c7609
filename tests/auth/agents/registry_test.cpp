/*
 * Tests the agent registry: Load scans a token directory for "<name>.token" files, validates the
 * directory, its ancestors and each file, and stores each agent name with the SHA-256 digest of
 * its trimmed token. Lookup maps a presented token back to a name only when exactly one digest
 * matches. TierRegistry wraps a shared registry, or none at all. WithoutGone prunes a loaded
 * registry against the directory's current contents when a reload fails. The Refusals table fixes
 * every error message exactly, and none of them may include token text.
 */
#include "auth/agents/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "auth/agents/dir_checks.hpp"
#include "support/tempdir.hpp"

namespace zonewarden::auth::agents {
namespace {

using test::otherUid;
using test::TempDir;

// Both tokens contain "SECRET" so that the Refusals test can check that no message leaks token
// text.
constexpr std::string_view kAlice = "SECRET-alice-7f3a9c";
constexpr std::string_view kBob = "SECRET-bob-0b21ee";

std::string uid(uid_t u) { return std::to_string(u); }

TEST(Load, LoadsTokenFilesOnlyAndLooksUpByDigest) {
  TempDir t;
  t.mkdir("d");
  t.writeFile("d/alice.token", std::string(kAlice) + "\n");
  // The surrounding whitespace in this file is trimmed on load, and mode 0400 is accepted along
  // with 0600.
  t.writeFile("d/bob.token", "\t " + std::string(kBob) + " \r\n", 0400);
  t.writeFile("d/notes.txt", "not a token");
  t.writeFile("d/Alice.TOKEN", "ignored: suffix is case-sensitive");
  // Files with other suffixes, a differently cased suffix, and subdirectories are all skipped
  // rather than refused.
  t.mkdir("d/sub");

  auto reg = Load(t.path("d"));
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->Len(), 2u);
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"alice", "bob"}));

  EXPECT_EQ(reg->Lookup(kAlice), "alice");
  // The presented token is trimmed too, before it is hashed.
  EXPECT_EQ(reg->Lookup("  " + std::string(kAlice) + "\n"), "alice");
  EXPECT_EQ(reg->Lookup(kBob), "bob");
  std::string oneOff(kAlice);
  oneOff.back() = 'd';
  // Misses include a single changed character, a dropped first character, an empty value and a
  // whitespace-only value.
  for (std::string_view miss : {std::string_view(oneOff), kAlice.substr(1), std::string_view(""),
                                std::string_view("   "), std::string_view("not a token")}) {
    EXPECT_EQ(reg->Lookup(miss), std::nullopt) << miss;
  }
}

TEST(Load, SizeLimitIsInclusive) {
  TempDir t;
  t.mkdir("d");
  // A file of exactly kMaxTokenFileSize bytes is accepted; one byte more is refused in the
  // Refusals test.
  const std::string big(kMaxTokenFileSize, 'k');
  t.writeFile("d/big.token", big);
  auto reg = Load(t.path("d"));
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->Lookup(big), "big");
}

TEST(Load, NoTokenFilesHasItsOwnKind) {
  TempDir t;
  const std::string d = t.mkdir("d");
  t.writeFile("d/readme", "x");
  auto reg = Load(d);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(),
            "no *.token files in " + d +
                " -- refusing to start with no agents registered; Issue an initial token into this directory first");
  // An empty registry is reported as its own error kind, kNoAgents, so callers can tell it apart
  // from other refusals.
  EXPECT_TRUE(reg.error().is(kNoAgents));

  // Any other refusal is not "no agents", whatever its text says.
  auto missing = Load(t.path("no *.token files"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().is(kNoAgents));
}

// Every refusal of a directory, its ancestors and its files, with the exact
// text. Each fixture builds the directory "d" (or what the case loads) under
// a fresh temporary directory; no message may carry token text.
TEST(Load, Refusals) {
  // otherUid gives some uid other than this process's effective uid. The chown cases use it to
  // build files owned by someone else.
  const std::string other = uid(otherUid());
  const std::string me = uid(::geteuid());
  auto withAlice = [](const TempDir& t) {
    t.mkdir("d");
    t.writeFile("d/alice.token", std::string(kAlice) + "\n");
  };
  struct Case {
    std::string label;
    std::function<void(const TempDir&)> setup;
    std::string load;  // relative to the temporary directory
    // Expected message, with {T} standing for the temporary directory. A
    // trailing "*" only fixes the start (the rest is the system's text).
    std::string want;
  };
  // Every case gets a fresh TempDir, so no case sees another case's files. Most cases add one bad
  // entry next to a valid alice token, which shows that a single bad file refuses the whole
  // registry.
  const std::vector<Case> cases = {
      {"upper-case name",
       [&](const TempDir& t) { withAlice(t); t.writeFile("d/Alice.token", "x"); },
       "d",
       "agent token Alice.token: agent name \"Alice\" may use only a-z, 0-9 and '-' -- rename the file to use only "
       "a-z, 0-9 and '-' (no dots or uppercase); the whole registry is refused until then"},
      {"dotted name",
       [&](const TempDir& t) { withAlice(t); t.writeFile("d/bob.old.token", "x"); },
       "d",
       "agent token bob.old.token: agent name \"bob.old\" may use only a-z, 0-9 and '-' -- rename the file to use "
       "only a-z, 0-9 and '-' (no dots or uppercase); the whole registry is refused until then"},
      {"bare suffix",
       [&](const TempDir& t) { withAlice(t); t.writeFile("d/.token", "x"); },
       "d",
       "agent token .token: agent name is empty -- rename the file to use only a-z, 0-9 and '-' (no dots or "
       "uppercase); the whole registry is refused until then"},
      {"mode 0640",
       [&](const TempDir& t) { withAlice(t); t.chmod("d/alice.token", 0640); },
       "d",
       "agent token alice must be mode 0600 or 0400, is 0640 -- chmod 0600 the file"},
      {"mode 0700",
       [&](const TempDir& t) { withAlice(t); t.chmod("d/alice.token", 0700); },
       "d",
       "agent token alice must be mode 0600 or 0400, is 0700 -- chmod 0600 the file"},
      {"token file owned by another user",
       [&](const TempDir& t) { withAlice(t); t.chown("d/alice.token", otherUid(), 0); },
       "d",
       "agent token alice is owned by uid " + other + ", not " + me + ": chown that path to uid " + me +
           ", or run as the owning user"},
      {"token file is a symlink",
       [&](const TempDir& t) {
         withAlice(t);
         t.writeFile("elsewhere", std::string(kBob));
         t.symlink(t.path("elsewhere"), "d/bob.token");
       },
       "d", "agent token bob: open bob.token: *"},
      {"token file is a directory",
       [&](const TempDir& t) { withAlice(t); t.mkdir("d/x.token"); },
       "d", "agent token x is not a regular file"},
      {"token file is a FIFO",  // must be refused, not block the loader
       [&](const TempDir& t) {
         withAlice(t);
         ASSERT_EQ(::mkfifo(t.path("d/zz.token").c_str(), 0600), 0);
       },
       "d", "agent token zz is not a regular file"},
      {"one byte over the limit",
       [&](const TempDir& t) { withAlice(t); t.writeFile("d/big.token", std::string(kMaxTokenFileSize + 1, 'k')); },
       "d", "agent token big is larger than 65536 bytes"},
      {"only white space",
       [&](const TempDir& t) { withAlice(t); t.writeFile("d/blank.token", " \t\r\n\v\f\u00a0\u2003\n"); },
       "d", "agent token blank is empty"},
      {"empty file",
       [&](const TempDir& t) { withAlice(t); t.writeFile("d/blank.token", ""); },
       "d", "agent token blank is empty"},
      {"same token twice, names in file order",
       [&](const TempDir& t) {
         withAlice(t);
         // Once trimmed, zed's token equals alice's, so the duplicate is found by digest rather
         // than by the raw bytes.
         t.writeFile("d/zed.token", "  " + std::string(kAlice) + "  ");
         t.writeFile("d/bob.token", std::string(kBob));
       },
       "d", "agents alice and zed hold the same token -- revoke or re-issue one of them"},
      {"directory does not exist", [](const TempDir&) {}, "d",
       "cannot resolve agent token directory {T}/d: *"},
      {"directory is a file",
       [](const TempDir& t) { t.writeFile("d", "x"); },
       "d", "agent token directory {T}/d is not a directory"},
      {"directory mode 0770",
       [&](const TempDir& t) { withAlice(t); t.chmod("d", 0770); },
       "d",
       "agent token directory {T}/d must not be group- or world-writable, is 0770 -- chmod 0700 {T}/d"},
      {"directory mode 0770 with the sticky bit",
       [&](const TempDir& t) { withAlice(t); t.chmod("d", 01770); },
       "d",
       "agent token directory {T}/d must not be group- or world-writable, is 0770 -- chmod 0700 {T}/d"},
      {"directory mode 0702",
       [&](const TempDir& t) { withAlice(t); t.chmod("d", 0702); },
       "d",
       "agent token directory {T}/d must not be group- or world-writable, is 0702 -- chmod 0700 {T}/d"},
      {"directory owned by another user",
       [&](const TempDir& t) { withAlice(t); t.chown("d", otherUid(), 0); },
       "d",
       "agent token directory {T}/d is owned by uid " + other + ", not " + me + ": chown that path to uid " + me +
           ", or run as the owning user"},
      {"directory is a symlink",
       [&](const TempDir& t) { withAlice(t); t.symlink(t.path("d"), "link"); },
       "link",
       "agent token directory {T}/link resolves through a symlink to {T}/d: set agent_token_dir to the real path"},
      {"ancestor is a symlink",
       [&](const TempDir& t) {
         t.mkdir("real");
         t.mkdir("real/d");
         t.writeFile("real/d/alice.token", std::string(kAlice));
         t.symlink("real", "up");
       },
       "up/d",
       "agent token directory {T}/up/d resolves through a symlink to {T}/real/d: set agent_token_dir to the real "
       "path"},
      {"ancestor world-writable without sticky bit",
       [&](const TempDir& t) {
         t.mkdir("open", 0777);
         // The world-writable ancestor is refused because it lacks the sticky bit; the next test
         // shows the sticky bit makes it pass.
         t.mkdir("open/d");
         t.writeFile("open/d/alice.token", std::string(kAlice));
       },
       "open/d",
       "ancestor {T}/open of the agent token directory is group- or world-writable (0777) and not sticky: a "
       "directory on the path could be renamed away and replaced -- chmod 0755 {T}/open (or chmod +t {T}/open)"},
      {"ancestor group-writable without sticky bit",
       [&](const TempDir& t) {
         t.mkdir("grp", 0770);
         t.mkdir("grp/d");
         t.writeFile("grp/d/alice.token", std::string(kAlice));
       },
       "grp/d",
       "ancestor {T}/grp of the agent token directory is group- or world-writable (0770) and not sticky: a "
       "directory on the path could be renamed away and replaced -- chmod 0755 {T}/grp (or chmod +t {T}/grp)"},
      {"ancestor owned by another user",
       [&](const TempDir& t) {
         t.mkdir("theirs", 0755);
         t.mkdir("theirs/d");
         t.writeFile("theirs/d/alice.token", std::string(kAlice));
         t.chown("theirs", otherUid(), 0);
       },
       "theirs/d",
       "ancestor {T}/theirs of the agent token directory is owned by uid " + other + ", not root or this process (" +
           me + "): its owner could rename a path component away and replace it -- chown root {T}/theirs or chown " +
           me + " {T}/theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    c.setup(t);
    auto reg = Load(t.path(c.load));
    ASSERT_FALSE(reg);
    const std::string& got = reg.error().message();
    std::string want = c.want;
    // Every {T} is replaced with the temporary path. The path itself never contains {T}, so the
    // loop ends.
    for (std::size_t at; (at = want.find("{T}")) != std::string::npos;) want.replace(at, 3, t.path());
    if (want.ends_with("*")) {
      want.pop_back();
      EXPECT_TRUE(got.starts_with(want)) << got;
      // For prefix-only cases, the system errno must stay attached to the error.
      EXPECT_NE(reg.error().sysErrno(), 0) << "system cause must stay attached";
    } else {
      EXPECT_EQ(got, want);
    }
    // No refusal message may contain token text.
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
  }
}

TEST(Load, WritableAncestorWithStickyBitPasses) {
  TempDir t;
  // Mode 01777 is world-writable but sticky, so other users cannot rename the entries in it, and
  // the ancestor is accepted.
  t.mkdir("shared", 01777);
  t.mkdir("shared/d");
  t.writeFile("shared/d/alice.token", std::string(kAlice));
  auto reg = Load(t.path("shared/d"));
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->Lookup(kAlice), "alice");
}

// The two ancestor refusals that the symlink check in front of the walk
// normally catches first; checked on their own so a race past that check
// still meets them.
TEST(CheckAncestor, LinksAndFiles) {
  TempDir t;
  t.mkdir("dir");
  t.symlink("dir", "link");
  t.writeFile("file", "x");
  const uid_t me = ::geteuid();
  // checkAncestor is called directly here, with the uid the ancestor is allowed to be owned by.
  EXPECT_TRUE(checkAncestor(t.path("dir"), me));

  auto link = checkAncestor(t.path("link"), me);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            "ancestor " + t.path("link") +
                " of the agent token directory is a symlink: whoever controls it controls where the token directory "
                "resolves -- replace the symlink with a real directory, or set agent_token_dir to a path with no "
                "symlink ancestors");
  auto file = checkAncestor(t.path("file"), me);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "ancestor " + t.path("file") + " of the agent token directory is not a directory");
  // An ancestor that does not exist gives a system error carrying ENOENT, not a refusal about the
  // path's type.
  auto gone = checkAncestor(t.path("gone"), me);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("cannot check ancestor " + t.path("gone") +
                                                 " of the agent token directory: "));
  EXPECT_EQ(gone.error().sysErrno(), ENOENT);
}

TEST(Registry, LookupNeedsExactlyOneMatch) {
  // Load never builds such a registry; Lookup must still not pick one.
  const auto d = core::crypto::sha256("tok");
  // The names and digests are parallel vectors. The digest d appears at two positions, so "tok"
  // matches twice and Lookup returns nothing.
  Registry twice({"a", "b", "c"}, {d, core::crypto::sha256("other"), d});
  EXPECT_EQ(twice.Lookup("tok"), std::nullopt);
  EXPECT_EQ(twice.Lookup("other"), "b");

  Registry last({"a", "b", "c"}, {core::crypto::sha256("x"), core::crypto::sha256("y"), d});
  // A single match is found even when it is the last entry.
  EXPECT_EQ(last.Lookup("tok"), "c");
  EXPECT_EQ(Registry().Lookup("tok"), std::nullopt);
}

TEST(TierRegistry, WrapsARegistryOrNothing) {
  TierRegistry live(std::make_shared<const Registry>(std::vector<std::string>{"alice"},
                                                     std::vector<core::crypto::Digest>{core::crypto::sha256("tok")}));
  // Lookup through the wrapper also trims the presented token.
  EXPECT_EQ(live.Lookup(" tok "), "alice");
  EXPECT_EQ(live.Len(), 1u);
  // A null registry acts as an empty one: nothing matches and Len is 0.
  TierRegistry none(nullptr);
  EXPECT_EQ(none.Lookup("tok"), std::nullopt);
  EXPECT_EQ(none.Len(), 0u);
}

// What a failed reload still takes away: an agent whose file is gone or
// holds another token; one whose file is there but loose stays (the failed
// load names it), and so does one whose file is unchanged.
TEST(WithoutGone, DropsOnlyWhatIsGoneOrReissued) {
  TempDir t;
  t.mkdir("d");
  // Each token is 40 copies of the agent's first letter, so every agent has a different token.
  for (auto n : {"alice", "bob", "carol", "dave"}) t.writeFile(std::string("d/") + n + ".token", std::string(40, n[0]));
  auto reg = Load(t.path("d"));
  ASSERT_TRUE(reg) << reg.error().message();
  ASSERT_EQ(::unlink(t.path("d/bob.token").c_str()), 0);
  // The new token differs from the loaded one, so carol's stored digest no longer matches the
  // file.
  t.writeFile("d/carol.token", std::string(40, 'x'));  // re-issued
  // dave's mode would now fail Load, but the token is unchanged, so WithoutGone keeps the agent.
  t.chmod("d/dave.token", 0644);                       // loose, same token
  std::vector<std::string> dropped;
  // The names that were removed are added to dropped; the returned registry holds only the agents
  // that remain.
  auto kept = reg->WithoutGone(t.path("d"), dropped);
  EXPECT_EQ(dropped, (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(kept.Names(), (std::vector<std::string>{"alice", "dave"}));
  EXPECT_EQ(kept.Lookup(std::string(40, 'a')), "alice");
  EXPECT_EQ(kept.Lookup(std::string(40, 'c')), std::nullopt);
  // A directory that is gone takes every file with it.
  std::vector<std::string> all;
  // With the directory gone, every agent is dropped and all four names are reported.
  EXPECT_EQ(reg->WithoutGone(t.path("nope"), all).Len(), 0u);
  EXPECT_EQ(all.size(), 4u);
}

}  // namespace
}  // namespace zonewarden::auth::agents
