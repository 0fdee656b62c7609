#include "core/crypto.hpp"

#include <gtest/gtest.h>

namespace zonewarden::core::crypto {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a valid HMAC key, not an error.
  EXPECT_EQ(hex(hmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(hex(std::string_view("\x00\xff\x10", 3)), "00ff10");
}

TEST(Crypto, Base64urlRoundTrip) {
  struct Case {
    std::string_view bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string_view("\xfb\xff\xbf", 3), "-_-_"},  // the two URL-safe characters
      {std::string_view("\x00\x00", 2), "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url(c.bytes), c.text);
    auto back = base64urlDecode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Crypto, Base64urlDecodeRejects) {
  // Padding, the standard alphabet's + and /, white space, an impossible
  // length and non-zero unused bits ("Zh" would also decode to "f").
  for (std::string_view bad : {"Zg==", "Zm8=", "+/+/", "Zm 9v", "Zm9v\n", "Z", "Zm9vY", "Zh"}) {
    EXPECT_FALSE(base64urlDecode(bad)) << bad;
  }
}

TEST(Crypto, RandomBytes) {
  auto a = randomBytes(24);
  auto b = randomBytes(24);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
  auto none = randomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
  EXPECT_TRUE(constantTimeEqual(sha256("a"), sha256("a")));
  EXPECT_FALSE(constantTimeEqual(sha256("a"), sha256("b")));
}

TEST(Crypto, WipeOverwritesInPlace) {
  std::string s = "a secret long enough to live on the heap";
  const char* buf = s.data();
  std::size_t n = s.size();
  wipe(s);
  EXPECT_TRUE(s.empty());
  // The old buffer is still owned by s (clear keeps capacity): its bytes are zero.
  EXPECT_EQ(s.data(), buf);
  EXPECT_EQ(std::string(buf, n), std::string(n, '\0'));
}

}  // namespace
}  // namespace zonewarden::core::crypto
