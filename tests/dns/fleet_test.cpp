#include "dns/fleet.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "build_settings.hpp"

namespace zonewarden::dns {
namespace {

TEST(Fleet, PatternMatchesAStemAndDigitsOnly) {
  constexpr FleetPattern p{"node", "edge"};
  const std::pair<std::string_view, bool> cases[] = {
      {"node1", true},   {"edge042", true}, {"node", false},   {"edge", false},  {"nodes1", false},
      {"node1a", false}, {"xnode1", false}, {"node-1", false}, {"", false},      {"1", false},
      {"Node1", false},  // lower-casing is the caller's (isFleetHost's) job
      {"node\u0661", false},  // a non-ASCII digit is no digit
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(p.matches(label), want) << label;

  // One stem the prefix of the other: both are tried.
  constexpr FleetPattern nested{"web", "webx"};
  EXPECT_TRUE(nested.matches("webx7"));
  EXPECT_TRUE(nested.matches("web7"));
}

TEST(Fleet, StemsMustBeLowerCaseWords) {
  static_assert(FleetPattern::validStem("node") && FleetPattern::validStem("gw-2"));
  static_assert(!FleetPattern::validStem("") && !FleetPattern::validStem("Node") &&
                !FleetPattern::validStem("no.de") && !FleetPattern::validStem("n*"));
}

TEST(Fleet, IsFleetHostLooksAtTheCanonicalFirstLabel) {
  const std::string a(build::kFleetStemA), b(build::kFleetStemB);
  std::string upperA = a;
  for (auto& c : upperA) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, bool> cases[] = {
      {a + "7.example.com", true},
      {b + "12.example.com", true},
      {" " + upperA + "3.Example.COM. ", true},  // any letter case, blanks, trailing dot
      {a + "7", true},                           // no dot: the whole name
      {a + "7.", true},
      {a + ".example.com", false},                // a stem alone
      {a + "x7.example.com", false},              // a stem followed by letters
      {"app." + a + "7.example.com", false},      // only the first label counts
      {"", false},
      {" . ", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isFleetHost(name), want) << name;
}

TEST(Fleet, ChangeRefusal) {
  const std::string fleet = std::string(build::kFleetStemA) + "1.example.com";
  struct Case {
    std::string name;
    bool replace, proxyOn;
    std::string want;  // empty: allowed
  };
  const Case cases[] = {
      {fleet, true, true, "fleet host " + fleet + " proxy-on and content replace refused: 198.51.100.7"},
      {fleet, false, true, "fleet host " + fleet + " proxy-on refused"},
      {fleet, true, false, "fleet host " + fleet + " content replace refused: 198.51.100.7"},
      {fleet, false, false, ""},
      {"app.example.com", true, true, ""},
      {"app.example.com", true, false, ""},
      {"app.example.com", false, true, ""},
  };
  for (const auto& c : cases) {
    auto r = fleetChangeRefusal(c.name, "198.51.100.7", c.replace, c.proxyOn);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << " " << c.replace << c.proxyOn;
      continue;
    }
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().is(kFleetRefused));
  }
}

TEST(Fleet, ProxiedRefusalNeverLetsThrough) {
  const std::string digest(64, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"", "fleet host node1.example.com proxy-on refused confirm=" + digest},
      {digest, "fleet host node1.example.com proxy-on refused"},
      {std::string(64, 'A'), "confirm token does not apply to fleet host node1.example.com"},  // case-sensitive
      {"wrong", "confirm token does not apply to fleet host node1.example.com"},
  };
  for (const auto& [confirm, want] : cases) {
    auto e = fleetProxiedRefusal("node1.example.com", confirm, digest);
    EXPECT_EQ(e.message(), want);
    EXPECT_TRUE(e.is(kFleetRefused));
  }
}

}  // namespace
}  // namespace zonewarden::dns
