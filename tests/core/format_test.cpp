/*
 * Checks the text helpers by comparing rendered strings with exact expected text. fmt::format
 * placeholders are checked for strings, octal modes, 64-bit integers, booleans, doubles and Error
 * values, and quoted() for escaping control, invalid and line-separator bytes. errorf is checked
 * to keep its Error argument as the cause, so kinds and errno stay reachable from the outer error.
 * Unicode-aware trimming and case folding, UTF-8 decoding and a CancelSource that fires each
 * callback once are checked too.
 */
#include "core/format.hpp"

#include <gtest/gtest.h>

#include "core/utf8.hpp"

namespace zonewarden::core {
namespace {

TEST(Format, Placeholders) {
  struct Case {
    std::string got, want;
  };
  // The '#' flag adds a leading 0 only to a nonzero value: 0775 prints as 0775 but 0 prints as 0,
  // not 00.
  const Case cases[] = {
      {fmt::format("config {} is a symlink; refusing", "/etc/x"), "config /etc/x is a symlink; refusing"},
      {fmt::format("mode {:o}", 0664), "mode 664"},
      {fmt::format("mode {:#o}", 0775), "mode 0775"},
      {fmt::format("mode {:#o}", 0), "mode 0"},
      {fmt::format("{} of {}", 3, std::uint64_t{18446744073709551615ull}), "3 of 18446744073709551615"},
      {fmt::format("{}", -42), "-42"},
      {fmt::format("{} {}", true, 1.5), "true 1.5"},
      {fmt::format("{}", Error("plain")), "plain"},
      {fmt::format("{}", quoted("a\"b\\c\n\x01\x7f")), R"("a\"b\\c\n\x01\x7f")"},
      {fmt::format("{}", quoted("caf\xc3\xa9 \xff")), "\"caf\xc3\xa9 \\xff\""},
      {fmt::format("{}", quoted("\xe2\x80\xa8")), R"("\u2028")"},
      {fmt::format("{}", quoted("\xf0\x9f\x98\x80")), "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfKeepsTheCause) {
  static const ErrorKind kMissing{"missing"};
  Error base = Error::fromErrno(ENOENT);
  // The kind is attached to the middle error only, yet is() and sysErrno() on the outer error must
  // find it and the innermost ENOENT, so both look through the cause chain.
  Error mid = errorf("lstat {}: {}", "/x", base).withKind(kMissing);
  Error top = errorf("config {}: {}", "/x", mid);
  EXPECT_EQ(top.message(), "config /x: lstat /x: no such file or directory");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "lstat /x: no such file or directory");
  EXPECT_TRUE(top.is(kMissing));
  EXPECT_EQ(top.sysErrno(), ENOENT);
  EXPECT_FALSE(Error("plain").is(kMissing));
}

TEST(Text, TrimSpaceAndFold) {
  EXPECT_EQ(trimSpace(" \t\xc2\xa0tok\xe3\x80\x80\n"), "tok");
  EXPECT_EQ(trimSpace("\xe2\x80\x83"), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
  // A trailing invalid byte is kept while the space after it goes, so a lone high byte is not
  // taken for whitespace.
  EXPECT_EQ(trimSpace("x\xff "), "x\xff");
  EXPECT_TRUE(equalFold("State_Dir", "state_dir"));
  EXPECT_FALSE(equalFold("state_dir", "state_di"));
}

TEST(Text, Utf8Decode) {
  EXPECT_EQ(utf8::decode("\xc0\x80").first, utf8::kInvalid);      // overlong
  EXPECT_EQ(utf8::decode("\xed\xa0\x80").first, utf8::kInvalid);  // surrogate
  EXPECT_EQ(utf8::decode("\xf4\x90\x80\x80").first, utf8::kInvalid);
  EXPECT_EQ(utf8::decode("\xe2\x82\xac").first, U'\u20ac');
  EXPECT_TRUE(utf8::valid("plain \xe2\x82\xac"));
  EXPECT_FALSE(utf8::valid("\xe2\x82"));
}

}  // namespace
}  // namespace zonewarden::core

#include "core/cancel.hpp"

namespace zonewarden::core {
namespace {

TEST(Cancel, FiresOnceAndUnregisters) {
  CancelSource src;
  CancelToken tok = src.token();
  int a = 0, b = 0;
  auto ra = tok.onCancel([&] { ++a; });
  {
    auto rb = tok.onCancel([&] { ++b; });
  }  // b unregistered
  EXPECT_FALSE(tok.cancelled());
  src.cancel();
  src.cancel();
  EXPECT_TRUE(tok.cancelled());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  auto late = tok.onCancel([&] { ++b; });  // already fired: runs at once
  EXPECT_EQ(b, 1);
  // A default-constructed token has no source and reports not cancelled.
  EXPECT_FALSE(CancelToken().cancelled());
}

}  // namespace
}  // namespace zonewarden::core
