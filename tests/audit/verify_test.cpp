/*
 * Tests the trail verifier by writing whole trail texts to a file and reading back the
 * VerifyResult that Verify returns for an open descriptor. The trail lines come from the test
 * helper writeTrail, and each test rebuilds or alters them with join before checking the verdict.
 * A broken trail is judged by the index of its first bad line, by how many entries came before it,
 * by its byte offset and by the text of its reason. Seal keys and a logged head, passed in
 * VerifyOptions, catch the forgeries that a plain hash chain cannot show.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audit/verify.hpp"
#include "audit_support.hpp"

namespace zonewarden::audit {
namespace {

// Every call writes to the same file name "check", so each call replaces the previous text. The
// EXPECT_TRUE only checks that Verify could read the file at all; a broken chain still comes back
// as a result that is not ok(). If reading fails, a default VerifyResult is returned so the
// caller's checks go on to fail visibly.
VerifyResult verifyText(const zonewarden::test::TempDir& dir, const std::string& text, const VerifyOptions& opt = {}) {
  std::string path = dir.writeFile("check", text);
  core::fs::Fd fd(::open(path.c_str(), O_RDONLY));
  auto r = Verify(fd.get(), opt);
  EXPECT_TRUE(r);
  return r ? *r : VerifyResult{};
}

// Every line gets a trailing newline, including the last one, because the verifier refuses a final
// line that has no newline. An empty vector gives the empty string.
std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

TEST(Verify, IntactTrail) {
  zonewarden::test::TempDir dir;
  ASSERT_FALSE(test::writeTrail(dir, "trail", 4).empty());
  auto ls = test::lines(dir.read("trail"));
  auto r = verifyText(dir, join(ls));
  EXPECT_TRUE(r.ok()) << r.why;
  EXPECT_EQ(r.entries, 4u);
  // lastHash is the entryHash of the final line, here ls[3], which is the fourth of the four
  // entries.
  EXPECT_EQ(r.lastHash, checkLine(ls[3])->entryHash);
  // An empty trail has no lines to break, so it counts as intact.
  EXPECT_TRUE(verifyText(dir, "").ok());
}

TEST(Verify, TamperingBreaksTheChainAtThatLine) {
  zonewarden::test::TempDir dir;
  test::writeTrail(dir, "trail", 4);
  const auto good = test::lines(dir.read("trail"));
  struct Case {
    std::string_view name;
    std::function<std::string(std::vector<std::string>)> tamper;
    std::uint64_t badLine;
    std::string_view why;
  };
  const std::vector<Case> cases{
      {"a changed byte",
       [](auto ls) {
         ls[1][ls[1].find("tool1")] = 'T';
         return join(ls);
       },
       2, "\"entryHash\" does not match the line"},
      {"a changed hash",
       [](auto ls) {
         // 13 is the length of "entryHash":" with its quotes and colon, so at points at the first
         // character of the hash value. Toggling between 'a' and 'b' makes sure the character
         // really changes.
         auto at = ls[2].find("\"entryHash\":\"") + 13;
         ls[2][at] = ls[2][at] == 'a' ? 'b' : 'a';
         return join(ls);
       },
       3, "\"entryHash\" does not match the line"},
      {"two lines swapped",
       [](auto ls) {
         std::swap(ls[1], ls[2]);
         return join(ls);
       },
       2, "\"prevEntryHash\" is not the \"entryHash\" of the line before"},
      {"a line removed",
       [](auto ls) {
         ls.erase(ls.begin() + 2);
         return join(ls);
       },
       3, "\"prevEntryHash\" is not"},
      {"the first line removed",
       [](auto ls) {
         // The trail's first line must carry no prevEntryHash. The old second entry, now first,
         // does carry one.
         ls.erase(ls.begin());
         return join(ls);
       },
       1, "the first line has a \"prevEntryHash\""},
      {"the last line cut short", [](auto ls) { return join(ls).substr(0, join(ls).size() - 10); }, 4,
       "the last line has no final newline"},
      {"a line that is not JSON",
       [](auto ls) {
         ls[1] = "hello";
         return join(ls);
       },
       2, "not a JSON object"},
      {"an entry without its hash",
       [](auto ls) {
         ls[1] = R"({"id":"x","legalHold":false})";
         return join(ls);
       },
       2, "no \"entryHash\" member"},
      {"the hash member re-spaced",
       [](auto ls) {
         // This replaces the 13 bytes of ,"entryHash": with a spaced form. The verifier accepts
         // only the exact byte layout the writer produces, even though the JSON means the same
         // thing.
         ls[1].replace(ls[1].find(",\"entryHash\":"), 13, ", \"entryHash\": ");
         return join(ls);
       },
       2, "not written as the trail writes it"},
  };
  for (const auto& c : cases) {
    std::string text = c.tamper(good);
    auto r = verifyText(dir, text);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.badLine, c.badLine) << c.name;
    // entries counts only the lines that verified before the bad one.
    EXPECT_EQ(r.entries, c.badLine - 1) << c.name;
    EXPECT_NE(r.why.find(c.why), std::string::npos) << c.name << ": " << r.why;
    // The offset is where the line starts.
    std::size_t off = 0;
    // Each step moves past one newline. For badLine 2 of a trail starting "L1\n", off ends at 3;
    // for badLine 1 the loop never runs and off stays 0.
    for (std::uint64_t i = 1; i < c.badLine; ++i) off = text.find('\n', off) + 1;
    EXPECT_EQ(r.badOffset, off) << c.name;
  }
}

// A trail rewritten from a line on, every later hash recomputed, or cut
// short at a line boundary, is a valid chain: only the seals (which need
// the key) and a head logged elsewhere show it.
TEST(Verify, SealsAndHeadCatchARewrittenOrShortenedChain) {
  zonewarden::test::TempDir dir;
  test::writeTrail(dir, "trail", 5);  // sealed under "k"
  const auto good = test::lines(dir.read("trail"));
  std::vector<std::string> hashes;
  // hashes[i] is the entryHash of line i+1, and serves as the expected value of a logged head.
  for (const auto& l : good) hashes.push_back(checkLine(l)->entryHash);
  const VerifyOptions sealed{sealKey("k")};

  // Line 3 edited and the chain rebuilt after it, without the key.
  std::vector<std::string> forged(good.begin(), good.begin() + 2);
  {
    // The forged lines chain from the real second line, so the first two lines stay untouched and
    // still verify.
    std::string prev = hashes[1];
    for (int i = 2; i < 5; ++i) {
      Entry e = New(i == 2 ? "forged" : "tool", "tool", "x", "success");
      forged.push_back(*e.Line(prev, sealKey("not the key")));
      prev = e.EntryHash;
    }
  }
  struct Case {
    std::string_view name;
    std::string text;
    VerifyOptions opt;
    std::uint64_t badLine;  // 0: intact
    std::string_view why;
  };
  // The VerifyOptions braces give, in order, a seal key, a head entry count and the head's hash;
  // an empty key checks no seals. Each case passes or fails on its own, with no setup shared
  // between cases.
  const std::vector<Case> cases{
      {"intact, sealed", join(good), sealed, 0, ""},
      {"intact, head at 3", join(good), {"", 3, hashes[2]}, 0, ""},
      {"intact, head at the end", join(good), {"", 5, hashes[4]}, 0, ""},
      {"another key", join(good), {sealKey("K")}, 1, "\"seal\" does not match the key"},
      {"rewritten, no key", join(forged), {}, 0, ""},
      {"rewritten, sealed", join(forged), sealed, 3, "\"seal\" does not match the key"},
      {"rewritten, head", join(forged), {"", 4, hashes[3]}, 4, "the head was logged as 4 entries ending in"},
      {"cut short, no head", join({good.begin(), good.begin() + 3}), sealed, 0, ""},
      {"cut short, head", join({good.begin(), good.begin() + 3}), {"", 5, hashes[4]}, 4,
       "the trail has 3 entries; the head was logged at 5 entries"},
  };
  for (const auto& c : cases) {
    auto r = verifyText(dir, c.text, c.opt);
    EXPECT_EQ(r.badLine, c.badLine) << c.name << ": " << r.why;
    EXPECT_NE(r.why.find(c.why), std::string::npos) << c.name << ": " << r.why;
  }
  // A line without a seal is refused once the key is given.
  Entry plain = New("a", "tool", "a", "success");
  // A line written with an empty key carries no seal member at all.
  auto unsealed = verifyText(dir, *plain.Line("") + "\n", sealed);
  EXPECT_EQ(unsealed.badLine, 1u);
  EXPECT_NE(unsealed.why.find("has no \"seal\""), std::string::npos) << unsealed.why;
  // The seal must follow the hash at once, as the sink writes it.
  auto moved = good[0];
  // This cuts out the seal member, meaning the 8 characters of ,"seal": plus 66 for its value, and
  // reinserts it before the line's final character. The moved line is then verified without any
  // key.
  auto at = moved.find(",\"seal\":");
  std::string member = moved.substr(at, 8 + 66);
  moved.erase(at, member.size());
  moved.insert(moved.size() - 1, member);
  EXPECT_NE(verifyText(dir, moved + "\n").why.find("\"seal\" member is not written as the trail writes it"),
            std::string::npos);
}

TEST(Verify, OverlongLineBreaksTheChain) {
  zonewarden::test::TempDir dir;
  auto r = verifyText(dir, std::string(kMaxLine, 'x') + "\n");
  EXPECT_EQ(r.badLine, 1u);
  EXPECT_NE(r.why.find("over the 1048576-byte limit"), std::string::npos) << r.why;
}

}  // namespace
}  // namespace zonewarden::audit
