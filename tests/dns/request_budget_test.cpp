// The request budget: through the service and the stand-in, with a clock
// the test moves, so no test waits for a window to pass.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <latch>
#include <thread>

#include "core/limits.hpp"
#include "core/log.hpp"
#include "dns/request_budget.hpp"
#include "dns_fixture.hpp"

namespace zonewarden::test {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Log lines while it lives.
struct LogLines {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogLines() {
    core::setLogSink([mu = mu, lines = lines](std::string_view line) {
      std::lock_guard lock(*mu);
      lines->emplace_back(line);
    });
  }
  ~LogLines() { core::setLogSink({}); }
  std::size_t count(std::string_view part) const {
    std::lock_guard lock(*mu);
    std::size_t n = 0;
    for (const auto& l : *lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

const std::string kDryRun =
    R"({"zone":"example.com","type":"A","name":"app","content":"192.0.2.1","proxied":false,"ttl":300})";

class Budgeted {
 public:
  // The zone cache off: every dry-run costs its two requests.
  explicit Budgeted(std::string budget)
      : svc({.budget = std::move(budget), .clock = clock.fn(), .cloudflare = R"("zone_cache_seconds":0)"}) {
    svc.api->addZone("example.com");
  }
  std::uint64_t apiRequests() const { return svc.api->stats().requests; }
  TestClock clock;
  DnsService svc;
};

TEST(Budget, OneAgentGetsItsShareAndTheOthersGoOn) {
  LogLines log;
  Budgeted b(R"({"requests":20,"seconds":10,"agent_share":0.5})");
  // A dry-run reserves and uses two requests: five fill the share of ten.
  for (int i = 0; i < 5; ++i) {
    auto a = b.svc.call(kWriteAgent, "dns.records.ensure", kDryRun);
    ASSERT_FALSE(a.isError) << i << ": " << a.text;
  }
  EXPECT_EQ(b.apiRequests(), 10u);
  b.clock.advance(3s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.svc.call(kWriteAgent, "dns.records.ensure", kDryRun).error(),
              "cloudflare: agent budget spent (10 of 20 requests per 10 s); retry in 7 s");
  }
  EXPECT_EQ(b.apiRequests(), 10u) << "a refused call contacts nobody";
  // Another agent still gets through, up to the window's own end.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(b.svc.call(kAdminAgent, "dns.records.ensure", kDryRun).isError) << i;
  EXPECT_EQ(b.svc.call(kAdminAgent, "dns.records.ensure", kDryRun).error(),
            "cloudflare: agent budget spent (10 of 20 requests per 10 s); retry in 10 s");
  EXPECT_EQ(b.apiRequests(), 20u);
  // Once the first calls leave the window, the first agent goes on.
  b.clock.advance(7s);
  EXPECT_FALSE(b.svc.call(kWriteAgent, "dns.records.ensure", kDryRun).isError);
  EXPECT_EQ(log.count("agent write:wes has spent its share"), 1u);
  EXPECT_EQ(log.count("agent write:wes has room in its share again (3 of its calls refused meanwhile)"), 1u);
  EXPECT_EQ(log.count("dns: dns.records.ensure"), 0u) << "no line per refused call";
}

TEST(Budget, AConfirmedWriteNeverStartsWithoutItsFourRequests) {
  Budgeted b(R"({"requests":8,"seconds":60,"agent_share":1})");
  // Three dry runs of two requests each leave two of the window's eight.
  auto dry = b.svc.call(kWriteAgent, "dns.records.ensure", kDryRun);
  ASSERT_FALSE(dry.isError) << dry.text;
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(b.svc.call(kWriteAgent, "dns.records.ensure", kDryRun).isError);
  bj::object confirmed = bj::parse(kDryRun).as_object();
  confirmed["confirm"] = dry.json.at("confirm");
  const std::string body = bj::serialize(confirmed);
  EXPECT_EQ(b.svc.call(kWriteAgent, "dns.records.ensure", body).error(),
            "cloudflare: request budget spent; retry in 60 s");
  EXPECT_EQ(b.apiRequests(), 6u);
  b.clock.advance(60s);
  auto wrote = b.svc.call(kWriteAgent, "dns.records.ensure", body);
  ASSERT_FALSE(wrote.isError) << wrote.text;
  EXPECT_EQ(wrote.json.at("wrote"), true);
  EXPECT_EQ(b.apiRequests(), 10u);
}

TEST(Budget, ACallLargerThanTheWindowIsRefusedAtOnceNotToldToRetry) {
  Budgeted b(R"({"requests":8,"seconds":60,"agent_share":1})");
  // Eight names: the zone and a read of each is nine requests, more than
  // the whole window holds.
  std::string changes;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) changes += ',';
    changes += fmt::format(
        R"({{"op":"ensure","type":"A","name":"h{}","content":"192.0.2.{}","ttl":300,"proxied":false}})", i, i + 1);
  }
  auto r = b.svc.call(kWriteAgent, "dns.records.apply", R"({"zone":"example.com","changes":[)" + changes + "]}");
  EXPECT_EQ(r.error(),
            "cloudflare: this call needs 9 requests, more than the budget ever allows one call (8 per 60 s): split it");
  EXPECT_EQ(b.apiRequests(), 0u);
}

TEST(Budget, A429StopsEveryAgentUntilItsRetryAfter) {
  LogLines log;
  Budgeted b(R"({"requests":1000,"seconds":300})");
  b.svc.api->setFaults({.retryAfter = 40});
  EXPECT_EQ(b.svc.call(kWriteAgent, "dns.records.ensure", kDryRun).error(),
            "cloudflare: HTTP 429: 971 Please wait and consider throttling your request speed");
  b.svc.api->setFaults({});
  const auto sent = b.apiRequests();
  b.clock.advance(1s);
  EXPECT_EQ(b.svc.call(kAdminAgent, "dns.records.ensure", kDryRun).error(),
            "cloudflare: rate limited by the API; retry in 39 s");
  EXPECT_EQ(b.svc.call(kReadAgent, "dns.zones").error(), "cloudflare: rate limited by the API; retry in 39 s");
  EXPECT_EQ(b.apiRequests(), sent);
  b.clock.advance(39s);
  EXPECT_FALSE(b.svc.call(kWriteAgent, "dns.records.ensure", kDryRun).isError);
  EXPECT_FALSE(b.svc.call(kReadAgent, "dns.zones").isError);
  EXPECT_EQ(log.count("the API asks to wait 40 s"), 1u);
  EXPECT_EQ(log.count("the API's wait is over; DNS calls go through again (2 refused meanwhile)"), 1u);

  // A 429 that names no wait holds for five minutes.
  b.svc.api->setFaults({.limitedWithoutRetryAfter = true});
  EXPECT_EQ(b.svc.call(kReadAgent, "dns.zones").error(), "cloudflare zones: HTTP 429: 10429 Too many requests");
  b.svc.api->setFaults({});
  EXPECT_EQ(b.svc.call(kWriteAgent, "dns.records.ensure", kDryRun).error(),
            "cloudflare: rate limited by the API; retry in 300 s");
}

// "Ratelimit" at r=0 holds every agent for its t, at most 900 s; the older
// "X-RateLimit-Remaining: 0" names no wait and holds for 300 s.
TEST(Budget, NoQuotaLeftHoldsAsLongAsTheAnswerSays) {
  struct Case {
    std::chrono::seconds window;
    bool legacy;
    std::int64_t wait;
    std::string after;  // the error once the wait is over; "" none
  };
  // The stand-in's t counts down in real time from its window: the first
  // case reads 40 s, or a little less on a slow run. Its policy (3 per
  // window) is stricter than the budget and kept too: 3 per hour still
  // refuses once the 900 s are over.
  const Case cases[] = {{40s, false, 40, ""},
                        {3600s, false, 900, "cloudflare: request budget spent; retry in 2700 s"},
                        {40s, true, 300, ""}};
  for (const auto& c : cases) {
    TestClock clock;
    DnsService svc({.clock = clock.fn(),
                    .apiRateLimit = 3,
                    .apiRateWindow = c.window,
                    .apiLegacyHeaders = c.legacy,
                    .metrics = true});
    svc.api->addZone("example.com");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(svc.call(kReadAgent, "dns.zones").isError) << i;
    const std::string prefix = "cloudflare: rate limited by the API; retry in ";
    const std::string refusal = svc.call(kWriteAgent, "dns.records.ensure", kDryRun).error();
    ASSERT_TRUE(refusal.starts_with(prefix)) << refusal;
    const std::int64_t wait = std::stoll(refusal.substr(prefix.size()));
    EXPECT_LE(wait, c.wait);
    EXPECT_GE(wait, c.wait - 10);
    EXPECT_EQ(svc.call(kAdminAgent, "dns.zones").error(), refusal) << "every agent is held";
    EXPECT_EQ(svc.api->stats().requests, 3u);
    EXPECT_NE(svc.metrics->render().find("zonewarden_cloudflare_ratelimit_remaining 0\n"), std::string::npos);
    clock.advance(std::chrono::seconds(c.wait));
    EXPECT_EQ(svc.call(kWriteAgent, "dns.records.ensure", kDryRun).error(), c.after) << c.wait;
  }
}

TEST(Budget, AStricterPolicyOfTheAPIIsLoggedOnceAndKept) {
  LogLines log;
  TestClock clock;
  // 1,000 per 300 s configured; the API allows 4 per 60 s in bursts.
  DnsService svc({.budget = R"({"requests":1000,"seconds":300,"agent_share":1})",
                  .clock = clock.fn(),
                  .apiMorePolicy = R"(, "burst";q=4;w=60)",
                  .metrics = true});
  svc.api->addZone("example.com");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(svc.call(kReadAgent, "dns.zones").isError) << i;
  EXPECT_EQ(svc.call(kReadAgent, "dns.zones").error(), "cloudflare: request budget spent; retry in 60 s");
  EXPECT_EQ(svc.api->stats().requests, 4u);
  EXPECT_EQ(log.count("cloudflare: the API's rate-limit policy (q=4 per 60 s) is below the configured budget; "
                      "keeping within it"),
            1u);
  EXPECT_NE(svc.metrics->render().find("zonewarden_cloudflare_ratelimit_remaining 1196\n"), std::string::npos);
  clock.advance(60s);
  EXPECT_FALSE(svc.call(kReadAgent, "dns.zones").isError);
}

TEST(Budget, WaitsAndRateLimitHeadersAsTheAPIWritesThem) {
  // No wait named: five minutes.
  EXPECT_EQ(dns::waitOf("", ""), 300s);
  EXPECT_EQ(dns::waitOf("soon", ""), 300s);
  EXPECT_EQ(dns::waitOf("12", "Thu, 01 Jan 2099 00:00:00 GMT"), 12s);
  EXPECT_EQ(dns::waitOf("", "7"), 7s);
  EXPECT_EQ(dns::waitOf("", "Thu, 01 Jan 1970 00:00:00 GMT"), 0s);
  // The two older date forms a recipient must read as well.
  EXPECT_EQ(dns::waitOf("", "Thursday, 01-Jan-98 00:00:00 GMT"), 0s);
  EXPECT_EQ(dns::waitOf("Thu Jan  1 00:00:00 1970", "7"), 0s);
  // Every wait has an end: more than 900 s, as a count, a date or a
  // number or year no clock holds, is the cap, and the log names it.
  {
    LogLines capped;
    for (auto [retry, reset] : {std::pair{"999999999", ""}, std::pair{"99999999999999999999999", ""},
                                std::pair{"Fri, 01 Jan 2100 00:00:00 GMT", ""},
                                std::pair{"", "Fri, 31 Dec 9999 23:59:59 GMT"}, std::pair{"901", ""}}) {
      EXPECT_EQ(dns::waitOf(retry, reset), 900s) << retry << reset;
    }
    EXPECT_EQ(dns::waitOf("900", ""), 900s);
    EXPECT_EQ(capped.count("waiting 900 s, the cap"), 5u);
  }
}

TEST(Budget, SixtyFourClientsAtOnceNeverOverspendTheWindow) {
  Budgeted b(R"({"requests":50,"seconds":10,"agent_share":1})");
  b.svc.session(kWriteAgent);
  constexpr int kClients = 64;
  std::latch start(kClients);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto a = b.svc.call(kWriteAgent, "dns.records.ensure", kDryRun);
      if (!a.isError)
        ++ok;
      else if (a.error().starts_with("cloudflare: request budget spent; retry in "))
        ++refused;
    });
  }
  for (auto& t : threads) t.join();
  // Each call is charged its two requests even when identical reads at the
  // same moment shared theirs: the API may have seen fewer.
  EXPECT_EQ(ok, 25);
  EXPECT_EQ(refused, kClients - 25);
  EXPECT_LE(b.apiRequests(), 50u);
}

TEST(Budget, InvalidSettingsStopStartUpNamingTheKey) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"requests":0})", "dns: config: cloudflare.budget.requests must be at least 1"},
      {R"({"seconds":-5})", "dns: config: cloudflare.budget.seconds must be at least 1"},
      {R"({"agent_share":0})", "dns: config: cloudflare.budget.agent_share must be above 0 and at most 1"},
      {R"({"agent_share":1.5})", "dns: config: cloudflare.budget.agent_share must be above 0 and at most 1"},
      {R"({"agent_share":"half"})", "dns: config: cloudflare.budget.agent_share must be a number"},
      // Room for the largest call (a confirmed ensure_dual of a fleet host:
      // seven requests), in the window and in an agent's share.
      {R"({"requests":6})",
       "dns: config: cloudflare.budget.requests is 6, too small for the largest call a tool makes (7 requests) -- set "
       "it to at least 7"},
      {R"({"requests":10,"agent_share":0.3})",
       "dns: config: cloudflare.budget.agent_share 0.3 leaves an agent 3 of 10 requests, too small for the largest "
       "call a tool makes (7 requests) -- set agent_share to at least 0.7, or requests to at least 24"},
      {R"({"requests":20,"agent_share":0.25})",
       "dns: config: cloudflare.budget.agent_share 0.25 leaves an agent 5 of 20 requests, too small for the largest "
       "call a tool makes (7 requests) -- set agent_share to at least 0.35, or requests to at least 28"},
  };
  for (const auto& [budget, want] : cases) {
    const std::string path = dir.writeFile(
        "config.json", R"({"cloudflare":{"api_base":"x","token_file":"y","budget":)" + budget + "}}", 0600);
    auto s = dns::readSettings(path);
    EXPECT_EQ(s ? "accepted" : s.error().message(), want) << budget;
  }
  const std::string good = dir.writeFile("config.json", R"({"cloudflare":{}})", 0600);
  auto s = dns::readSettings(good);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Budget.requests, 1000);
  EXPECT_EQ(s->Budget.seconds, 300);
  EXPECT_EQ(s->Budget.agentShare, 0.5);
}

// Each refusal of the budget is counted under its limit, once: the agent's
// share, the window (and a call larger than it), the API's wait.
TEST(Budget, EachRefusalIsCountedUnderItsLimit) {
  LogLines log;
  using Held = std::vector<dns::RequestBudget::Reservation>;
  // Reserves n for agent and holds what it got.
  auto hold = [](dns::RequestBudget& b, Held& held, std::string_view agent, std::int64_t n) {
    auto r = b.reserve(agent, n);
    ASSERT_TRUE(r) << r.error().message();
    held.push_back(std::move(*r));
  };
  struct Case {
    const char* name;
    std::function<core::Result<dns::RequestBudget::Reservation>(dns::RequestBudget&, Held&)> refuse;
    core::Limit limit;
  };
  const Case cases[] = {
      {"agent share",
       [&](dns::RequestBudget& b, Held& held) {
         hold(b, held, "a", 10);
         return b.reserve("a", 1);
       },
       core::Limit::apiAgentShare},
      {"window",
       [&](dns::RequestBudget& b, Held& held) {
         hold(b, held, "a", 10);
         hold(b, held, "b", 10);
         return b.reserve("c", 1);
       },
       core::Limit::apiRequests},
      {"call larger than the window", [](dns::RequestBudget& b, Held&) { return b.reserve("a", 11); },
       core::Limit::apiRequests},
      {"the API's wait",
       [](dns::RequestBudget& b, Held&) {
         b.holdFor(30s);
         return b.reserve("a", 1);
       },
       core::Limit::apiWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Refusals refusals;
    std::vector<core::Limit> counted;
    refusals.onRefused = [&](core::Limit l) { counted.push_back(l); };
    dns::RequestBudget budget({.requests = 20, .seconds = 60, .agentShare = 0.5});
    budget.countRefusalsIn(refusals);
    Held held;
    auto r = c.refuse(budget, held);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(dns::kBudgetSpent));
    EXPECT_EQ(counted, std::vector<core::Limit>{c.limit});
  }
}

}  // namespace
}  // namespace zonewarden::test
