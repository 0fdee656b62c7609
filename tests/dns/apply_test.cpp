// Change sets end to end: dns.records.apply through the MCP service
// against the Cloudflare stand-in, one plan, one digest, one batch.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

#include "dns/digest.hpp"
#include "dns_fixture.hpp"

namespace zonewarden::test {
namespace {

namespace bj = boost::json;

class ChangeSets : public ZoneTest {
 protected:
  using ZoneTest::ZoneTest;

  // Records with the TTL the sets below ask for.
  std::string rec(std::string type, std::string name, std::string content, std::string more = "",
                  std::int64_t ttl = 3600) {
    return ZoneTest::rec(std::move(type), std::move(name), std::move(content), std::move(more), ttl);
  }

  std::size_t writes() {
    auto seen = requests();
    return std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return !r.starts_with("GET "); });
  }

  ToolAnswer apply(std::string_view changes, std::string_view confirm = "") {
    return write("dns.records.apply", R"({"zone":"example.com","changes":)" + std::string(changes) + "}", confirm);
  }
  std::string plan(std::string_view changes) {
    auto a = apply(changes);
    EXPECT_FALSE(a.isError) << a.text;
    return a.isError ? "" : std::string(a.json.at("confirm").as_string());
  }
  static std::vector<std::string> ops(const ToolAnswer& a) {
    std::vector<std::string> out;
    for (const auto& e : a.json.at("plan").as_array()) out.emplace_back(e.at("op").as_string());
    return out;
  }
};

// Moving the mail of example.com to a new provider.
constexpr std::string_view kMail = R"([
  {"op":"ensure","type":"MX","name":"@","content":"mx1.mail.example.net","priority":10,"ttl":3600,"proxied":false},
  {"op":"ensure","type":"TXT","name":"@","content":"v=spf1 include:mail.example.net -all","ttl":3600,"proxied":false},
  {"op":"ensure","type":"CNAME","name":"s1._domainkey.example.com","content":"s1.dkim.mail.example.net","ttl":3600,"proxied":false},
  {"op":"ensure","type":"TXT","name":"_dmarc","content":"v=DMARC1; p=quarantine","ttl":3600,"proxied":false},
  {"op":"delete","type":"TXT","name":"old._domainkey.example.com"}])";

TEST_F(ChangeSets, AMailSetPlannedConfirmedInOneBatchThenUnchanged) {
  const std::string mx = rec("MX", "example.com", "mx.old-mail.example.org", R"({"priority":5})");
  const std::string spf = rec("TXT", "example.com", "v=spf1 include:old-mail.example.org -all");
  const std::string dkim = rec("TXT", "old._domainkey.example.com", "v=DKIM1; p=MIGf");
  rec("A", "www.example.com", "192.0.2.10");
  requests();

  auto dry = apply(kMail);
  ASSERT_FALSE(dry.isError) << dry.text;
  EXPECT_EQ(ops(dry), (std::vector<std::string>{"update", "update", "create", "create", "delete"}));
  const auto& first = dry.json.at("plan").at(0).as_object();
  EXPECT_EQ(first.at("before").at("content"), "mx.old-mail.example.org");
  EXPECT_EQ(first.at("before").at("priority"), 5);
  EXPECT_EQ(first.at("priority"), 10);
  EXPECT_FALSE(dry.json.at("plan").at(2).as_object().contains("before")) << "a create has nothing before";
  // Four names: one list of the whole zone is cheaper than four.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /client/v4/zones?name=example.com&per_page=50",
                                                  "GET /client/v4/zones/" + zone +
                                                      "/dns_records?page=1&per_page=256"}));

  auto done = apply(kMail, std::string(dry.json.at("confirm").as_string()));
  ASSERT_FALSE(done.isError) << done.text;
  EXPECT_EQ(done.json.at("applied"), true);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 3u) << "the list, the re-read, the batch (the zone is known)";
  EXPECT_EQ(seen[2],
            "POST /client/v4/zones/" + zone + "/dns_records/batch " +
                R"({"deletes":[{"id":")" + dkim + R"("}],"patches":[)" +
                R"({"content":"mx1.mail.example.net","id":")" + mx +
                R"(","name":"example.com","priority":10,"proxied":false,"ttl":3600,"type":"MX"},)" +
                R"({"content":"v=spf1 include:mail.example.net -all","id":")" + spf +
                R"(","name":"example.com","proxied":false,"ttl":3600,"type":"TXT"}],"posts":[)" +
                R"({"content":"s1.dkim.mail.example.net","name":"s1._domainkey.example.com","proxied":false,"ttl":3600,"type":"CNAME"},)" +
                R"({"content":"v=DMARC1; p=quarantine","name":"_dmarc.example.com","proxied":false,"ttl":3600,"type":"TXT"}]})");
  // Every entry names the record written, the created ones by their new id.
  const auto records = svc.api->records(zone);
  ASSERT_EQ(records.size(), 5u);
  for (const auto& e : done.json.at("plan").as_array()) {
    const std::string id(e.at("id").as_string());
    if (e.at("op") == "delete") {
      EXPECT_EQ(id, dkim);
      continue;
    }
    auto it = std::find_if(records.begin(), records.end(), [&](const CfRecord& r) { return r.id == id; });
    ASSERT_NE(it, records.end()) << e;
    EXPECT_EQ(it->content, e.at("content").as_string());
  }

  auto again = apply(kMail, "anything");
  ASSERT_FALSE(again.isError) << again.text;
  EXPECT_EQ(again.json.at("unchanged"), true);
  EXPECT_FALSE(again.json.as_object().contains("confirm"));
  EXPECT_EQ(ops(again), std::vector<std::string>(5, "unchanged"));
  EXPECT_EQ(writes(), 0u);
}

TEST_F(ChangeSets, RefusedAsAWholeBeforeAnyWrite) {
  rec("A", "edge042.example.com", "192.0.2.42", "", 300);
  rec("A", "node1.example.com", "192.0.2.1", "", 300);
  rec("A", "www.example.com", "192.0.2.10");
  rec("TXT", "_acme-challenge.example.com", "one");
  rec("TXT", "_acme-challenge.example.com", "two");
  const std::string www = R"({"op":"ensure","type":"A","name":"www","content":"192.0.2.11","ttl":300,"proxied":false})";
  struct Case {
    std::string changes;
    std::string want;
    bool reachesAPI = true;  // reads only, never a write
  };
  const Case cases[] = {
      {"[" + www +
           R"(,{"op":"delete","type":"TXT","name":"_acme-challenge","content":"one"},
              {"op":"ensure","type":"A","name":"edge042","content":"192.0.2.99","ttl":300,"proxied":false}])",
       "change 3: fleet host edge042.example.com content replace refused: 192.0.2.99"},
      {R"([{"op":"delete","type":"A","name":"node1"}])", "change 1: fleet host node1.example.com delete refused"},
      {R"([{"op":"ensure","type":"AAAA","name":"node1","content":"2001:db8::1","ttl":300,"proxied":false}])",
       "change 1: fleet host node1.example.com new AAAA record refused: it has an A record"},
      {"[" + www + "," + www + "]", "changes 1 and 2 both write A www.example.com"},
      {"[" + www + R"(,{"op":"delete","type":"A","name":"www"}])", "changes 1 and 2 both write A www.example.com"},
      {R"([{"op":"ensure","type":"TXT","name":"_acme-challenge","content":"three","ttl":1,"proxied":false}])",
       "change 1: ambiguous TXT records for _acme-challenge.example.com"},
      {R"([{"op":"delete","type":"TXT","name":"_acme-challenge"}])",
       "change 1: 2 TXT records at _acme-challenge.example.com: give content to choose one"},
      {R"([{"op":"ensure","type":"MX","name":"@","content":"mx.example.net","ttl":300,"proxied":false}])",
       "change 1: an MX record needs a priority", false},
      {"[" + www + R"(,{"op":"ensure","type":"TXT","name":"x","content":"a\u0000b","ttl":1,"proxied":false}])",
       "change 2: content must not contain control characters", false},
      {R"([{"op":"upsert","type":"A","name":"www"}])", "change 1: op must be ensure or delete", false},
      {R"([{"op":"delete","type":"A","name":"app.other.org"}])",
       "change 1: name app.other.org is not in zone example.com", false},
      {"[]", "changes must hold 1 to 50 entries", false},
      {R"({"op":"delete"})", "arguments: malformed", false},
  };
  requests();
  for (const auto& c : cases) {
    EXPECT_EQ(apply(c.changes).error(), c.want) << c.changes;
    EXPECT_EQ(apply(c.changes, dns::confirmDigest({"x"})).error(), c.want) << c.changes;
    auto seen = requests();
    EXPECT_EQ(seen.empty(), !c.reachesAPI) << c.changes;
    for (const auto& r : seen) EXPECT_TRUE(r.starts_with("GET ")) << c.want << ": " << r;
  }
  // Several deletes at one name, each choosing its record, are one set.
  auto both = apply(R"([{"op":"delete","type":"TXT","name":"_acme-challenge","content":"one"},
                        {"op":"delete","type":"TXT","name":"_acme-challenge","content":"two"}])");
  EXPECT_EQ(ops(both), (std::vector<std::string>{"delete", "delete"})) << both.text;
}

TEST_F(ChangeSets, ARecordChangedSinceThePlanIsNeverOverwritten) {
  rec("A", "www.example.com", "192.0.2.10");
  const std::string set =
      R"([{"op":"ensure","type":"A","name":"www","content":"192.0.2.11","ttl":3600,"proxied":false},
          {"op":"ensure","type":"TXT","name":"www","content":"hello","ttl":3600,"proxied":false}])";
  const std::string digest = plan(set);
  // Changed between the calls: the plan, and so the digest, is another.
  svc.api->edit([](std::vector<CfZone>& zs) { zs.at(0).records.at(0).content = "192.0.2.12"; });
  EXPECT_EQ(apply(set, digest).error(), "confirm token does not apply to this change");
  // Changed right after the confirming call's read: nothing is sent.
  const std::string fresh = plan(set);
  svc.api->afterNextRecordList([](std::vector<CfZone>& zs) { zs.at(0).records.at(0).ttl = 600; });
  requests();
  EXPECT_EQ(apply(set, fresh).error(), "cloudflare: record changed before write");
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(svc.api->records(zone).size(), 1u);
}

TEST_F(ChangeSets, ABatchTheAPIRefusesLeavesTheZoneAsItWas) {
  rec("A", "www.example.com", "192.0.2.10");
  rec("TXT", "old.example.com", "stale");
  const auto before = svc.api->records(zone);
  // The zone is at its quota once the delete has freed one place: the
  // second new record is one too many.
  svc.api->edit([](std::vector<CfZone>& zs) { zs.at(0).quota = 2; });
  const std::string set =
      R"([{"op":"delete","type":"TXT","name":"old"},
          {"op":"ensure","type":"A","name":"www","content":"192.0.2.11","ttl":3600,"proxied":false},
          {"op":"ensure","type":"A","name":"api","content":"192.0.2.20","ttl":3600,"proxied":false},
          {"op":"ensure","type":"A","name":"app","content":"192.0.2.30","ttl":3600,"proxied":false}])";
  const std::string digest = plan(set);
  requests();
  EXPECT_EQ(apply(set, digest).error(),
            "cloudflare: batch refused, nothing was applied: HTTP 400: 81045 Record quota exceeded.");
  EXPECT_EQ(writes(), 1u);
  const auto after = svc.api->records(zone);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].content, before[i].content);
  }
}

using AuditedChangeSets = Audited<ChangeSets>;

TEST_F(AuditedChangeSets, TheTrailKeepsThePlanWithEveryRecordBefore) {
  const std::string old = rec("TXT", "old.example.com", "stale", R"({"comment":"from 2019"})");
  const std::string www = rec("A", "www.example.com", "192.0.2.10");
  const std::string set =
      R"([{"op":"delete","type":"TXT","name":"old"},
          {"op":"ensure","type":"A","name":"www","content":"192.0.2.11","ttl":3600,"proxied":false}])";
  ASSERT_FALSE(apply(set, plan(set)).isError);

  const auto lines = trailLines();
  // The dry-run, the entry made before the batch left, and the call's own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(bj::parse(lines[1]).at("result"), "started");
  const auto entry = bj::parse(lines[2]);
  EXPECT_EQ(entry.at("action"), "dns.records.apply");
  const auto& plan = entry.at("before").at("plan").as_array();
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].at("before").at("id").as_string(), old);
  EXPECT_EQ(plan[0].at("before").at("comment"), "from 2019");
  EXPECT_EQ(plan[0].at("before").at("content"), "stale");
  EXPECT_EQ(plan[1].at("before").at("content"), "192.0.2.10");
  EXPECT_EQ(plan[1].at("content"), "192.0.2.11");
  EXPECT_EQ(plan[1].at("id").as_string(), www);
}

}  // namespace
}  // namespace zonewarden::test
