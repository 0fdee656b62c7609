/*
 * Tests loading the audit key file and opening or checking a trail file before it is written to.
 * LoadKey, OpenTrail and CheckTrail refuse files by type, mode or content, with a message naming
 * the path. OpenTrail also resumes the chain and entry count from what the trail already holds.
 * The trails used as test input are made with test::writeTrail and then truncated or altered.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "audit/trail.hpp"
#include "audit/verify.hpp"
#include "audit_support.hpp"

namespace zonewarden::audit {
namespace {

using zonewarden::test::TempDir;

// 32 bytes, the shortest key LoadKey accepts.
const std::string kKey(32, 'k');

TEST(LoadKey, FileChecks) {
  struct Case {
    std::string_view name;
    std::function<std::string(const TempDir&)> make;
    std::string_view error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"0600 with 32 bytes", [](const TempDir& d) { return d.writeFile("key", kKey, 0600); }, ""},
      {"0400", [](const TempDir& d) { return d.writeFile("key", kKey, 0400); }, ""},
      {"0640", [](const TempDir& d) { return d.writeFile("key", kKey, 0640); }, "must be mode 0600 or 0400, is 0640"},
      {"0700", [](const TempDir& d) { return d.writeFile("key", kKey, 0700); }, "must be mode 0600 or 0400, is 0700"},
      {"31 bytes", [](const TempDir& d) { return d.writeFile("key", std::string(31, 'k'), 0600); },
       "holds 31 bytes; it must hold 32 to 65536"},
      {"a symlink to a good key",
       [](const TempDir& d) {
         d.writeFile("real", kKey, 0600);
         return d.symlink(d.path("real"), "key");
       },
       "is a symlink; refusing"},
      {"a directory", [](const TempDir& d) { return d.mkdir("key", 0700); }, "is not a regular file"},
      {"missing", [](const TempDir& d) { return d.path("key"); }, ": no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = c.make(dir);
    auto key = LoadKey(path);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message();
      EXPECT_EQ(*key, kKey);
      continue;
    }
    ASSERT_FALSE(key) << c.name;
    // Every refusal starts with "audit key_file" and the path, and contains the case's fragment
    // somewhere in it.
    EXPECT_EQ(key.error().message().rfind("audit key_file " + path, 0), 0u) << c.name << ": " << key.error().message();
    EXPECT_NE(key.error().message().find(c.error), std::string::npos) << c.name << ": " << key.error().message();
  }
}

TEST(OpenTrail, CreatesA0600FileAndStartsAChain) {
  TempDir dir;
  // With umask 0 the file gets exactly the mode OpenTrail requests, so the check below sees that
  // mode rather than one narrowed by the process umask.
  mode_t old = ::umask(0);
  auto s = OpenTrail(dir.path("trail"), kKey);
  ::umask(old);
  ASSERT_TRUE(s) << s.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.path("trail").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ((*s)->Prev(), "");
  // The newly made empty trail passes CheckTrail.
  EXPECT_TRUE(CheckTrail(dir.path("trail")));
}

TEST(OpenTrail, ContinuesTheChainAcrossReopens) {
  TempDir dir;
  const std::string path = dir.path("trail");
  // Opens the same path three times and writes twice after each open; each open must continue from
  // the last entry the one before wrote.
  for (int round = 0; round < 3; ++round) {
    auto s = OpenTrail(path, kKey);
    ASSERT_TRUE(s) << s.error().message();
    for (int i = 0; i < 2; ++i) {
      Entry e = New("ping", "tool", "ping", "success");
      ASSERT_TRUE((*s)->Write(e));
    }
  }
  core::fs::Fd fd(::open(path.c_str(), O_RDONLY));
  auto v = Verify(fd.get());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok()) << v->why;
  EXPECT_EQ(v->entries, 6u);
  auto again = OpenTrail(path, kKey);
  ASSERT_TRUE(again);
  // A fourth open picks up the last hash Verify found.
  EXPECT_EQ((*again)->Prev(), v->lastHash);
  EXPECT_EQ((*again)->Head().entries, 6u);  // counted, for the head it logs
}

TEST(OpenTrail, Refusals) {
  struct Case {
    std::string_view name;
    std::function<void(const TempDir&)> make;  // prepares dir/trail
    std::string_view error;
  };
  // Writes a two-entry trail named good and returns its text, for cases to copy or alter.
  auto twoEntries = [](const TempDir& d) { return d.read(test::writeTrail(d, "good", 2)); };
  const std::vector<Case> cases{
      {"a symlink to a good trail",
       [&](const TempDir& d) {
         twoEntries(d);
         d.symlink(d.path("good"), "trail");
       },
       "audit trail TRAIL is a symlink; refusing"},
      {"a dangling symlink", [](const TempDir& d) { d.symlink(d.path("nowhere"), "trail"); },
       "audit trail TRAIL is a symlink; refusing"},
      {"a directory", [](const TempDir& d) { d.mkdir("trail", 0700); }, "audit trail TRAIL is not a regular file"},
      {"a FIFO", [](const TempDir& d) { ASSERT_EQ(::mkfifo(d.path("trail").c_str(), 0600), 0); },
       "audit trail TRAIL is not a regular file"},
      {"group-writable", [](const TempDir& d) { d.writeFile("trail", "", 0620); },
       "audit trail TRAIL is group- or world-writable (mode 620); refusing"},
      {"world-writable", [](const TempDir& d) { d.writeFile("trail", "", 0602); },
       "audit trail TRAIL is group- or world-writable (mode 602); refusing"},
      {"a last line without its newline",
       [&](const TempDir& d) {
         std::string t = twoEntries(d);
         // Dropping the last 20 bytes removes the final newline and part of the last entry.
         d.writeFile("trail", t.substr(0, t.size() - 20), 0600);
       },
       "audit trail TRAIL: the last line, at byte OFFSET, has no final newline (a write was cut short); the service "
       "never repairs a trail: check it with \"zonewarden audit-verify -trail TRAIL\", then mend the file or move "
       "it aside"},
      {"a last line that is not an entry",
       [&](const TempDir& d) { d.writeFile("trail", twoEntries(d) + "{\"hello\":1}\n", 0600); },
       "audit trail TRAIL: the last line, at byte OFFSET, is not an audit entry: no \"entryHash\" member; "},
      {"a last line whose hash does not match",
       [&](const TempDir& d) {
         std::string t = twoEntries(d);
         // The last "tool1" lies in the second entry's line. Changing one letter leaves valid JSON
         // whose hash no longer matches.
         t[t.rfind("tool1")] = 'T';
         d.writeFile("trail", t, 0600);
       },
       "is not an audit entry: \"entryHash\" does not match the line"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir);
    const std::string path = dir.path("trail");
    std::string want(c.error);
    for (std::string::size_type at; (at = want.find("TRAIL")) != std::string::npos;) want.replace(at, 5, path);
    if (auto at = want.find("OFFSET"); at != std::string::npos) {
      // Where the file's last line starts.
      std::string text = dir.read("trail");
      // Searching from size - 2 skips a final newline. For "A\nB\n" or "A\nBC" it finds the
      // newline at 1, so the last line starts at 2.
      want.replace(at, 6, std::to_string(text.rfind('\n', text.size() - 2) + 1));
    }
    // The same refusal must come from the read-only check and from opening for writing; in the
    // writing pass, OpenTrail's result replaces CheckTrail's.
    for (bool writing : {true, false}) {
      core::Status st = CheckTrail(path);
      if (writing) {
        auto s = OpenTrail(path, kKey);
        st = s ? core::Status() : core::fail(s.error());
      }
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().message().find(want), std::string::npos) << c.name << ":\n" << st.error().message();
    }
  }
}

TEST(CheckTrail, MissingTrailNeedsItsDirectory) {
  TempDir dir;
  EXPECT_TRUE(CheckTrail(dir.path("trail")));
  EXPECT_FALSE(dir.exists("trail"));  // the check creates nothing
  // A missing parent directory is an error, reported through the stat of that directory.
  auto st = CheckTrail(dir.path("no/trail"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audit trail " + dir.path("no/trail") + ": stat " + dir.path("no") +
                                      ": no such file or directory");
  dir.writeFile("key", kKey, 0600);
  // Check takes both paths and fails when the key file is missing.
  EXPECT_TRUE(Check(dir.path("trail"), dir.path("key")));
  EXPECT_FALSE(Check(dir.path("trail"), dir.path("nokey")));
}

}  // namespace
}  // namespace zonewarden::audit
