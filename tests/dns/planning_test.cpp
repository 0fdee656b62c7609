// Record planning without a client: what ensure, ensure_dual and
// set_proxied decide from the request and the records found.
#include "dns/planning.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "dns/fleet.hpp"

namespace zonewarden::dns {
namespace {

const std::string kFleet = std::string(build::kFleetStemA) + "1.example.com";

Record rec(std::string type, std::string content, bool proxied, std::int64_t ttl) {
  return Record{"id1", std::move(type), "app.example.com", std::move(content), proxied, ttl};
}

TEST(Planning, EnsureChange) {
  const EnsurePlan a{"example.com", "A", "app.example.com", "198.51.100.7", false, 300};
  EnsurePlan on = a;
  on.proxied = true;
  on.ttl = 1;
  EnsurePlan txt{"example.com", "TXT", "app.example.com", "\"v=spf1 -all\"", false, 300};
  EnsurePlan fleet = a;
  fleet.name = kFleet;
  EnsurePlan fleetOn = on;
  fleetOn.name = kFleet;

  struct Case {
    const char* name;
    const EnsurePlan& req;
    bool found;
    Record rec;
    EnsureChange want;
    bool refused = false;
  };
  const Case cases[] = {
      {"as asked", a, true, rec("A", "198.51.100.7", false, 300), {.unchanged = true}},
      {"TXT compared as DNS data", txt, true, rec("TXT", "v=spf1 -all", false, 300), {.unchanged = true}},
      {"new record", a, false, {}, {}},
      {"new record behind the proxy", on, false, {}, {.proxyOn = true}},
      {"proxy switched on", on, true, rec("A", "198.51.100.7", false, 300), {.proxyOn = true}},
      {"proxy stays on", on, true, rec("A", "198.51.100.7", true, 300), {}},
      {"content replaced", a, true, rec("A", "198.51.100.8", false, 300), {.replace = true}},
      {"only the TTL", a, true, rec("A", "198.51.100.7", false, 60), {}},
      {"fleet: new address record", fleet, false, {}, {.checkOtherAddress = true}},
      {"fleet: TTL only", fleet, true, rec("A", "198.51.100.7", false, 60), {}},
      {"fleet: content replaced", fleet, true, rec("A", "198.51.100.8", false, 300), {}, true},
      {"fleet: proxy on", fleetOn, true, rec("A", "198.51.100.7", false, 300), {}, true},
      {"fleet: unchanged is never refused", fleet, true, rec("A", "198.51.100.7", false, 300), {.unchanged = true}},
  };
  for (const auto& c : cases) {
    auto got = planEnsureChange(c.req, c.found, c.rec);
    if (c.refused) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(kFleetRefused)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->unchanged, c.want.unchanged) << c.name;
    EXPECT_EQ(got->proxyOn, c.want.proxyOn) << c.name;
    EXPECT_EQ(got->replace, c.want.replace) << c.name;
    EXPECT_EQ(got->checkOtherAddress, c.want.checkOtherAddress) << c.name;
  }
}

// What was found of the name's A and AAAA records.
dualState found(std::optional<Record> a, std::optional<Record> aaaa) {
  dualState st;
  st.zoneRef = "z1";
  st.foundA = a.has_value();
  if (a) st.recA = *a;
  st.foundAAAA = aaaa.has_value();
  if (aaaa) st.recAAAA = *aaaa;
  return st;
}

TEST(Planning, DualNeedsProbesAndFleet) {
  DualRequest both{"example.com", "app.example.com", "198.51.100.7", "2001:db8::7", "", std::nullopt, std::nullopt};
  DualRequest gap{"example.com", "app.example.com", "198.51.100.7", "", "no v6 yet", std::nullopt, std::nullopt};
  DualRequest bothOn = both;
  bothOn.proxied = true;
  const Record a = rec("A", "198.51.100.7", false, 300);
  const Record aaaa = rec("AAAA", "2001:db8::7", false, 300);
  const Record aOn = rec("A", "198.51.100.7", true, 1);

  struct Case {
    const char* name;
    const DualRequest& req;
    dualState st;
    bool needA, needAAAA;
    std::vector<std::string_view> probes;
  };
  const Case cases[] = {
      {"both as asked", both, found(a, aaaa), false, false, {}},
      {"both new", both, found({}, {}), true, true, {}},
      {"gap: the AAAA is not looked at", gap, found(a, {}), false, false, {}},
      {"AAAA content differs", both, found(a, rec("AAAA", "2001:db8::8", false, 300)), false, true, {}},
      {"proxy asked, A already on", bothOn, found(aOn, aaaa), false, true, {"2001:db8::7"}},
      {"proxy asked, both off", bothOn, found(a, aaaa), true, true, {"198.51.100.7", "2001:db8::7"}},
  };
  for (const auto& c : cases) {
    dualState st = c.st;
    planDualNeeds(c.req, st);
    EXPECT_EQ(st.needA, c.needA) << c.name;
    EXPECT_EQ(st.needAAAA, c.needAAAA) << c.name;
    EXPECT_EQ(dualProbes(c.req, st), c.probes) << c.name;
  }

  // A fleet host: its content is not replaced, nor does it get a second
  // address type; a brand-new host's records are made.
  DualRequest fleet = both;
  fleet.name = kFleet;
  EXPECT_FALSE(dualFleetErr(fleet, found(rec("A", "198.51.100.8", false, 300), {})));
  EXPECT_TRUE(dualFleetErr(fleet, found(a, {})));
  const dualState onlyA = found(a, {});
  EXPECT_TRUE(dualCreatesFleetAddress(fleet, onlyA));
  EXPECT_FALSE(dualCreatesFleetAddress(both, onlyA));
  EXPECT_EQ(dualKnownAddress(fleet, onlyA), std::optional<std::string>("A"));
  EXPECT_EQ(dualKnownAddress(fleet, found({}, {})), std::nullopt) << "the API is asked";
  EXPECT_FALSE(dualNewAddressRefusal(fleet, onlyA, "A"));
  EXPECT_TRUE(dualNewAddressRefusal(fleet, found({}, {}), "")) << "a brand-new host";
  EXPECT_FALSE(dualNewAddressRefusal(fleet, found({}, {}), "CNAME"));
}

TEST(Planning, FlagAndTTLOfAWrite) {
  const Record had = rec("A", "198.51.100.7", false, 300);
  const Record hadOn = rec("A", "198.51.100.7", true, 1);
  struct Case {
    const char* name;
    dualWant want;
    FlagAndTTL got;
  };
  const Case cases[] = {
      {"new, nothing asked", {nullptr, "A", "n", "c", std::nullopt, std::nullopt}, {false, 1}},
      {"new, TTL asked", {nullptr, "A", "n", "c", std::nullopt, 60}, {false, 60}},
      {"existing keeps its own", {&had, "A", "n", "c", std::nullopt, std::nullopt}, {false, 300}},
      {"existing proxied keeps TTL 1", {&hadOn, "A", "n", "c", std::nullopt, 600}, {true, 1}},
      {"proxy on: TTL automatic", {&had, "A", "n", "c", true, 600}, {true, 1}},
      {"proxy off: the asked TTL", {&hadOn, "A", "n", "c", false, 600}, {false, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(dualFlagAndTTL(c.want), c.got) << c.name;

  EXPECT_EQ(proxiedTTL(had, true), 1);
  EXPECT_EQ(proxiedTTL(had, false), 300);
}

}  // namespace
}  // namespace zonewarden::dns
