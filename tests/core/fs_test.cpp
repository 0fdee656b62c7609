/*
 * Tests the filesystem layer in two parts: lexical path helpers checked against tables of inputs,
 * and descriptor-based calls that refuse to follow symlinks. Errors are checked both for their
 * message, which names the operation and path, and for the errno they keep. Most tests build files
 * in a TempDir, open the directory once without following links, and then act on names relative to
 * that descriptor. The last test checks that Fd owns its descriptor and closes it once, after a
 * move.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/tempdir.hpp"

namespace zonewarden::core::fs {
namespace {

using test::TempDir;

TEST(FsPath, Clean) {
  struct Case {
    std::string_view in, want;
  };
  // Cleaning is purely lexical: '..' above the root is dropped ('/..' gives '/'), a leading '..'
  // of a relative path is kept, an empty result becomes '.', and a name that only starts with '..'
  // is an ordinary element.
  const Case cases[] = {
      {"", "."},          {".", "."},         {"a//b/../c/", "a/c"}, {"/", "/"},
      {"//", "/"},        {"/..", "/"},       {"/../a", "/a"},       {"..", ".."},
      {"../../a", "../../a"}, {"a/../..", ".."}, {"a/./b/.", "a/b"}, {"/a/b/../../..", "/"},
      {"abc/..", "."},    {"a/b/..c", "a/b/..c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(FsPath, JoinDirBase) {
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("a/", "/b"), "a/b");
  EXPECT_EQ(join("a", ""), "a");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join("/state", "runtime.json"), "/state/runtime.json");
  // The result is cleaned, so '..' in the second part cancels an element of the first ('a/x' plus
  // '../b' gives 'a/b'), yet two empty parts give '' rather than '.'.
  EXPECT_EQ(join("a/x", "../b"), "a/b");

  struct Case {
    std::string_view in, dir, base;
  };
  const Case cases[] = {
      {"", ".", "."},          {"/", "/", "/"},           {"a", ".", "a"},
      {"/a", "/", "a"},        {"/a/b/", "/a/b", "b"},     {"a/b//c", "a/b", "c"},
      {"//x//", "/x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
  }
}

TEST(FsPath, AbsPath) {
  EXPECT_EQ(absPath("/x/../y/"), "/y");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is resolved against the working directory, so the test reads that directory
  // itself to build the expected value.
  EXPECT_EQ(absPath("a/./b"), clean(std::string(cwd) + "/a/b"));
  EXPECT_EQ(absPath(""), clean(cwd));
}

TEST(Fs, StatErrorsNameThePathAndKeepErrno) {
  TempDir t;
  auto st = lstat(t.path("missing"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "lstat " + t.path("missing") + ": no such file or directory");
  EXPECT_EQ(st.error().sysErrno(), ENOENT);

  auto o = openNoFollow(t.path("missing"));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "open " + t.path("missing") + ": no such file or directory");
}

TEST(Fs, LstatSeesLinksStatFollowsThem) {
  TempDir t;
  t.writeFile("f", "x", 0640);
  t.symlink(t.path("f"), "link");
  auto l = lstat(t.path("link"));
  auto s = stat(t.path("link"));
  ASSERT_TRUE(l && s);
  EXPECT_TRUE(isSymlink(*l));
  EXPECT_TRUE(isRegular(*s));
  EXPECT_EQ(permBits(*s), 0640u);
  EXPECT_FALSE(groupOrWorldWritable(*s));
  t.chmod("f", 0602);
  EXPECT_TRUE(groupOrWorldWritable(*stat(t.path("f"))));
}

TEST(Fs, NoFollowOpensRefuseLinks) {
  TempDir t;
  t.writeFile("f", "content");
  t.mkdir("d");
  t.symlink(t.path("f"), "flink");
  t.symlink(t.path("d"), "dlink");

  auto l = openNoFollow(t.path("flink"));
  ASSERT_FALSE(l);
  // The errno for a refused final link differs between platforms, so either value is accepted.
  EXPECT_TRUE(l.error().sysErrno() == ELOOP || l.error().sysErrno() == EMLINK);
  EXPECT_FALSE(openDirNoFollow(t.path("dlink")));
  EXPECT_EQ(openDirNoFollow(t.path("f")).error().sysErrno(), ENOTDIR);

  auto dir = openDirNoFollow(t.path());
  ASSERT_TRUE(dir);
  // The name is resolved against the opened directory descriptor and the final link is still
  // refused, so a link placed inside that directory cannot redirect the open.
  EXPECT_FALSE(openAtNoFollow(dir->get(), "flink"));
  auto f = openAtNoFollow(dir->get(), "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(readAll(f->get()), "content");
  EXPECT_TRUE(isRegular(*fstat(f->get())));
}

TEST(Fs, OpenedDirectoryOperations) {
  TempDir t;
  t.writeFile("alice.token", "x");
  t.symlink("alice.token", "bob.token");
  auto dir = openDirNoFollow(t.path());
  ASSERT_TRUE(dir);

  auto names = listDir(dir->get());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"alice.token", "bob.token"}));
  // Listing twice works: the caller's descriptor is neither consumed nor left at the end.
  EXPECT_EQ(listDir(dir->get())->size(), 2u);

  EXPECT_TRUE(isSymlink(*lstatAt(dir->get(), "bob.token")));
  auto gone = lstatAt(dir->get(), "carol.token");
  ASSERT_FALSE(gone);
  // Errors from the descriptor-relative calls name only the relative entry, not the directory's
  // path.
  EXPECT_EQ(gone.error().message(), "lstat carol.token: no such file or directory");

  ASSERT_TRUE(removeAt(dir->get(), "bob.token"));
  EXPECT_TRUE(t.exists("alice.token"));
  // Only the link was removed and its target remains; the link's name is now gone, so removing it
  // by path gives ENOENT.
  EXPECT_EQ(remove(t.path("bob.token")).error().sysErrno(), ENOENT);
}

TEST(Fs, ReadAllLimit) {
  TempDir t;
  t.writeFile("f", "0123456789");
  struct Case {
    std::size_t limit;
    std::string want;
  };
  // At most limit+1 bytes, so "over the limit" is visible to the caller.
  for (const Case& c : {Case{4, "01234"}, Case{9, "0123456789"}, Case{10, "0123456789"}, Case{0, "0"}}) {
    auto f = openNoFollow(t.path("f"));
    ASSERT_TRUE(f);
    EXPECT_EQ(readAll(f->get(), c.limit), c.want) << c.limit;
  }
}

TEST(Fs, CreateExclusive) {
  TempDir t;
  ::umask(077);  // the mode asked for wins over the umask, both ways
  auto f = createExclusive(t.path("new"), 0644);
  ::umask(022);
  ASSERT_TRUE(f);
  ASSERT_TRUE(writeAll(f->get(), "abc"));
  ASSERT_TRUE(sync(f->get()));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(permBits(*lstat(t.path("new"))), 0644u);
  EXPECT_EQ(t.read("new"), "abc");

  auto again = createExclusive(t.path("new"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysErrno(), EEXIST);
  EXPECT_EQ(t.read("new"), "abc");

  // A dangling link is not followed to create its target.
  t.symlink(t.path("target"), "dangling");
  auto dir = openDirNoFollow(t.path());
  ASSERT_TRUE(dir);
  // The exclusive create fails with EEXIST on a dangling link instead of creating the link's
  // target, and with no mode given the new file gets 0600.
  EXPECT_EQ(createExclusiveAt(dir->get(), "dangling").error().sysErrno(), EEXIST);
  EXPECT_FALSE(t.exists("target"));
  auto at = createExclusiveAt(dir->get(), "tok");
  ASSERT_TRUE(at);
  EXPECT_EQ(permBits(*fstat(at->get())), 0600u);
}

TEST(Fs, FdOwnsDescriptor) {
  int raw;
  {
    Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = a.get();
    Fd b = std::move(a);
    // A moved-from Fd tests false and must not close the descriptor, or b's close would hit a
    // number already closed or reused.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed exactly once, by b
}

}  // namespace
}  // namespace zonewarden::core::fs
