/*
 * Checks how an audit entry is encoded as JSON and hashed through Line and ComputeHash. It also
 * covers how capText shortens text and the identifiers that New and newULIDLikeAt produce. Each
 * test builds an entry from fixed() or New, then compares encode's output with a literal or
 * compares the stored hash with one that test::recompute derives on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "audit/entry.hpp"
#include "audit_support.hpp"
#include "audit/types.hpp"

namespace zonewarden::audit {
namespace {

namespace bj = boost::json;

// True when every character is a lowercase hex digit; an empty view also passes.
bool lowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// Every member that varies is given a constant value, so encoded lines can be compared byte for
// byte against literals.
Entry fixed() {
  Entry e;
  e.ID = "018bcfe568000123456789abcdef";
  e.TS = 1700000000000;
  e.Recorded = 1700000000001;
  e.Action = "dns.records.ensure";
  e.Target = Ref{"tool", "dns.records.ensure"};
  e.Result = "success";
  return e;
}

TEST(Entry, JSONForm) {
  struct Case {
    std::string_view name;
    std::function<void(Entry&)> fill;
    std::string json;
  };
  // Every expected line starts with this prefix and has the target text after the actor, so each
  // case spells out only the members that differ.
  const std::string head =
      R"({"id":"018bcfe568000123456789abcdef","tsEpochMs":1700000000000,"recordedEpochMs":1700000000001,)";
  const std::string target = R"("action":"dns.records.ensure","target":{"kind":"tool","id":"dns.records.ensure"},)";
  const std::vector<Case> cases{
      {"empty members left out, actor {} and legalHold kept", [](Entry&) {},
       R"("actor":{},)" + target + R"("result":"success","legalHold":false})"},
      {"every member in declared order",
       [](Entry& e) {
         e.Actor = Actor{"u", "admin:alice", "agent", "127.0.0.1", "ua"};
         e.Before = {{"b", 1}};
         e.After = {{"a", "x"}};
         e.PrevEntryHash = "p";
         e.EntryHash = "h";
         e.SignatureKey = "k";
         e.RetentionUntil = 5;
         e.LegalHold = true;
         e.Why = "w";
         e.Where = "127.0.0.1:8787";
       },
       R"("actor":{"userId":"u","apiKeyId":"admin:alice","serviceName":"agent","sourceIp":"127.0.0.1","userAgent":"ua"},)" +
           target +
           R"("result":"success","before":{"b":1},"after":{"a":"x"},"prevEntryHash":"p","entryHash":"h","signatureKey":"k","retentionUntil":5,"legalHold":true,"why":"w","where":"127.0.0.1:8787"})"},
      {"map keys in byte order at every depth, the service's escaping",
       [](Entry& e) {
         e.After = {{"z", 1}, {"B", bj::array{bj::object{{"y", 1}, {"x", "<&>"}}}}, {"a", bj::object{{"d", 2}, {"c", 1.5}}}};
       },
       R"("actor":{},)" + target +
           R"("result":"success","after":{"B":[{"x":"\u003c\u0026\u003e","y":1}],"a":{"c":1.5,"d":2},"z":1},"legalHold":false})"},
  };
  for (const auto& c : cases) {
    Entry e = fixed();
    c.fill(e);
    auto got = encode(e);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, head + c.json) << c.name;
  }
}

TEST(Entry, UnencodableNumberIsAnError) {
  Entry e = fixed();
  // NaN has no JSON form, so encode fails. ComputeHash fails the same way, yet PrevEntryHash still
  // holds the prev it was handed.
  e.After = {{"x", std::nan("")}};
  auto got = encode(e);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "json: unsupported value: NaN");
  EXPECT_FALSE(e.ComputeHash("p"));
  EXPECT_EQ(e.PrevEntryHash, "p");
}

TEST(Entry, SealedLineIsTheEncodedFormWithItsHash) {
  const std::vector<std::function<void(Entry&)>> fills{
      [](Entry&) {},
      [](Entry& e) {
        e.After = {{"a", "x"}};
        e.SignatureKey = "k";
        e.RetentionUntil = 5;
        e.Why = "w";
      },
  };
  // An empty prev, as for a chain's first entry, and a nonempty one are both checked; recompute
  // hashes the prev text followed by the stripped line.
  for (std::string_view prev : {"", "0123abcd"}) {
    for (const auto& fill : fills) {
      Entry e = fixed();
      fill(e);
      auto line = e.Line(prev);
      ASSERT_TRUE(line);
      EXPECT_EQ(e.PrevEntryHash, prev);
      // The sealed line equals a fresh encode of the entry, so Line has stored both the prev and
      // the computed hash in the entry before returning.
      EXPECT_EQ(*line, *encode(e));
      EXPECT_EQ(e.EntryHash, test::recompute(std::string(prev), *line));
    }
  }
}

TEST(CapText, CutsOnACharacterAndSaysHowMuch) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // max counts bytes. é takes two bytes in UTF-8, so a limit of 2 would split it; only "a" stays,
  // and 2 of the 3 bytes are reported cut. Counts are printed with thousands commas: 300000 - 188
  // gives 299,812.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcdef", 3, "abc\u2026[cut 3 bytes]"},
      {"a\u00e9", 2, "a\u2026[cut 2 bytes]"},  // never half of a character
      {std::string(300000, '<'), 188, std::string(188, '<') + "\u2026[cut 299,812 bytes]"},
      {std::string(1234567, 'x'), 0, "\u2026[cut 1,234,567 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(capText(c.text, c.max), c.want) << c.text.substr(0, 10);
}

TEST(Entry, NewFillsTheClockIdentifierAndTarget) {
  EpochMs before = NowEpochMs();
  Entry e = New("ping", "tool", "ping", "denied");
  EXPECT_GE(e.TS, before);
  EXPECT_EQ(e.TS, e.Recorded);
  EXPECT_EQ(e.Action, "ping");
  EXPECT_EQ(e.Target.toString(), "tool:ping");
  EXPECT_EQ(e.Result, "denied");
  ASSERT_EQ(e.ID.size(), 28u);
  // The identifier reads the clock again: at most a little later.
  EpochMs idTime = std::stoll(e.ID.substr(0, 12), nullptr, 16);
  // The first 12 hex digits of the identifier are a millisecond time read after TS, so they fall
  // between TS and the test's next clock reading.
  EXPECT_GE(idTime, e.TS);
  EXPECT_LE(idTime, NowEpochMs());
}

TEST(Types, IdentifierAtAFixedTime) {
  std::string a = newULIDLikeAt(1700000000000), b = newULIDLikeAt(1700000000000);
  EXPECT_EQ(a.substr(0, 12), "018bcfe56800");
  EXPECT_EQ(a.size(), 28u);
  EXPECT_TRUE(lowerHex(a));
  EXPECT_NE(a, b);  // the random part differs
  EXPECT_LT(newULIDLikeAt(1700000000000), newULIDLikeAt(1700000000001));  // later sorts later
  // The time part is zero-padded to 12 digits, so time 1 gives eleven zeros and a 1.
  EXPECT_EQ(newULIDLikeAt(1).substr(0, 12), "000000000001");
}

}  // namespace
}  // namespace zonewarden::audit
