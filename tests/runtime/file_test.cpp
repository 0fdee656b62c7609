#include "runtime/file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "support/tempdir.hpp"

namespace zonewarden::runtime {
namespace {

std::string validText() {
  State s = Defaults();
  s.Catalog.GitURL = "https://example.org/skills.git";
  s.Setup.Complete = true;
  return encodeIndented(s);
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Load, MissingFileGivesDefaultsWithoutCreatingIt) {
  test::TempDir dir;
  for (std::string p : {dir.path("runtime.json"), dir.path("absent/runtime.json")}) {
    auto s = Load(p);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, Defaults());
  }
  EXPECT_TRUE(dir.list().empty());
}

TEST(Load, FileChecks) {
  test::TempDir dir;
  const std::string file = dir.path("runtime.json");
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path to load
    std::string want;                   // "" = loads
  };
  const Case cases[] = {
      {"0600", [&] { return dir.writeFile(file, validText(), 0600); }, ""},
      {"0400", [&] { return dir.writeFile(file, validText(), 0400); }, ""},
      {"0700", [&] { return dir.writeFile(file, validText(), 0700); }, ""},
      {"0640", [&] { return dir.writeFile(file, validText(), 0640); },
       "runtime " + file + " must be mode 0600 (got 640)"},
      {"0604", [&] { return dir.writeFile(file, validText(), 0604); },
       "runtime " + file + " must be mode 0600 (got 604)"},
      {"0610", [&] { return dir.writeFile(file, validText(), 0610); },
       "runtime " + file + " must be mode 0600 (got 610)"},
      {"symlink to a good file",
       [&] {
         dir.writeFile("target.json", validText(), 0600);
         return dir.symlink(dir.path("target.json"), "link.json");
       },
       "runtime " + dir.path("link.json") + " is a symlink; refusing"},
      {"dangling symlink", [&] { return dir.symlink("nowhere", "dangling.json"); },
       "runtime " + dir.path("dangling.json") + " is a symlink; refusing"},
      {"directory", [&] { return dir.mkdir("adir", 0700); }, "runtime " + dir.path("adir") + " is not a regular file"},
      {"fifo",
       [&] {
         std::string p = dir.path("fifo");
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       "runtime " + dir.path("fifo") + " is not a regular file"},
      {"parent is a file",
       [&] {
         dir.writeFile("plain", "", 0600);
         return dir.path("plain/runtime.json");
       },
       "runtime " + dir.path("plain/runtime.json") + ": lstat " + dir.path("plain/runtime.json") +
           ": not a directory"},
      {"empty path", [] { return std::string(); }, "runtime path is empty"},
      {"empty file", [&] { return dir.writeFile(file, "", 0600); }, "runtime " + file + ": "},
      {"trailing value", [&] { return dir.writeFile(file, "{} {}", 0600); }, "runtime " + file + ": "},
      {"wrong type", [&] { return dir.writeFile(file, R"({"setup":{"complete":"yes"}})", 0600); },
       "runtime " + file + ": "},
      {"invalid state", [&] { return dir.writeFile(file, R"({"access":{"write":"public"}})", 0600); },
       "write is never public"},
  };
  for (const auto& c : cases) {
    std::string path = c.make();
    auto got = Load(path);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      if (got) {
        EXPECT_TRUE(got->Setup.Complete) << c.name;
      }
    } else if (c.want.ends_with(": ")) {
      // A decoding failure: the path prefix, then the decoder's own words.
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
      EXPECT_GT(got.error().message().size(), c.want.size()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(Load, AbsentKeysInAnExistingFileAreEmpty) {
  test::TempDir dir;
  auto s = Load(dir.writeFile("runtime.json", R"({"catalog":{"git_url":"https://x"}})", 0600));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Access.Visibility, "private");  // filled in by validation
  EXPECT_EQ(s->Access.Read, "");
  EXPECT_EQ(s->Access.Write, "");
  EXPECT_EQ(s->Write, Write{});
  EXPECT_EQ(s->Catalog.GitRef, "");
  EXPECT_EQ(s->Catalog.FetchSecs, 0);
}

TEST(Save, WritesTheIndentedFormAndLoadsBack) {
  test::TempDir dir;
  const std::string path = dir.path("runtime.json");
  ASSERT_TRUE(Save(path, Defaults()));
  EXPECT_EQ(dir.read(path), encodeIndented(Defaults()));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"runtime.json"});

  State s = Defaults();
  s.Access.Visibility = " public ";  // kept with its blanks
  s.Catalog.GitURL = "https://example.org/skills.git";
  s.Setup.Complete = true;
  ASSERT_TRUE(Save(path, s));
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(Save, WritesTheValidatedRecord) {
  test::TempDir dir;
  State s = Defaults();
  s.Access.Visibility = "";
  ASSERT_TRUE(Save(dir.path("runtime.json"), s));
  EXPECT_EQ(dir.read("runtime.json"), encodeIndented(Defaults()));
}

TEST(Save, InvalidStateWritesNothing) {
  test::TempDir dir;
  dir.writeFile("runtime.json", validText(), 0600);
  State s = Defaults();
  s.Access.Write = "public";
  auto got = Save(dir.path("runtime.json"), s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "write is never public");
  EXPECT_EQ(dir.read("runtime.json"), validText());
  EXPECT_EQ(dir.list(), std::vector<std::string>{"runtime.json"});
}

TEST(Save, ReusesAndTightensALeftOverTemporaryFile) {
  test::TempDir dir;
  dir.writeFile("runtime.json", validText(), 0644);
  dir.writeFile("runtime.json.tmp", std::string(4096, 'x'), 0666);
  ASSERT_TRUE(Save(dir.path("runtime.json"), Defaults()));
  EXPECT_EQ(dir.read("runtime.json"), encodeIndented(Defaults()));  // truncated, not overlaid
  EXPECT_EQ(modeOf(dir.path("runtime.json")), 0600u);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"runtime.json"});
}

TEST(Save, RefusesALinkAtTheTemporaryName) {
  test::TempDir dir;
  dir.writeFile("victim", "keep", 0644);
  dir.symlink(dir.path("victim"), "runtime.json.tmp");
  auto got = Save(dir.path("runtime.json"), Defaults());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("open " + dir.path("runtime.json.tmp") + ": "))
      << got.error().message();
  EXPECT_EQ(dir.read("victim"), "keep");
  EXPECT_EQ(modeOf(dir.path("victim")), 0644u);
  EXPECT_FALSE(dir.exists("runtime.json"));
}

TEST(Save, MissingDirectoryFailsWithTheSystemsMessage) {
  test::TempDir dir;
  const std::string path = dir.path("state/runtime.json");
  ASSERT_TRUE(Load(path));  // defaults
  auto got = Save(path, Defaults());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + path + ".tmp: no such file or directory");
  EXPECT_FALSE(dir.exists("state"));
}

TEST(Save, ReplacesALinkAtTheTargetWithoutFollowingIt) {
  test::TempDir dir;
  dir.writeFile("elsewhere", "keep", 0600);
  dir.symlink(dir.path("elsewhere"), "runtime.json");
  ASSERT_TRUE(Save(dir.path("runtime.json"), Defaults()));
  EXPECT_EQ(dir.read("elsewhere"), "keep");
  EXPECT_TRUE(Load(dir.path("runtime.json")));
}

TEST(Save, ConcurrentSavesLeaveOneConsistentFile) {
  test::TempDir dir;
  const std::string path = dir.path("runtime.json");
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::vector<State> states;
  for (int i = 0; i < kThreads; ++i) {
    State s = Defaults();
    s.Catalog.GitURL = "https://example.org/" + std::string(static_cast<std::size_t>(i) * 300, 'a');
    s.Catalog.FetchSecs = i;
    s.Setup.Complete = true;
    states.push_back(s);
  }
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        if (!Save(path, states[static_cast<std::size_t>(i)])) ++failures[static_cast<std::size_t>(i)];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  auto got = Load(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, states[static_cast<std::size_t>(got->Catalog.FetchSecs)]);
  EXPECT_EQ(dir.read(path), encodeIndented(*got));
  EXPECT_EQ(dir.list(), std::vector<std::string>{"runtime.json"});
}

}  // namespace
}  // namespace zonewarden::runtime
