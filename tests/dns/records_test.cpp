// Reading and deleting records end to end: dns.records.list and
// dns.records.delete through the MCP service against the Cloudflare
// stand-in, and the audit entry a delete leaves.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "dns/digest.hpp"
#include "dns_fixture.hpp"

namespace zonewarden::test {
namespace {

namespace bj = boost::json;

class Records : public ZoneTest {
 protected:
  using ZoneTest::ZoneTest;

  std::string recordsPath() const { return "/client/v4/zones/" + zone + "/dns_records"; }
  std::string page(int n, std::string_view filter = "") const {
    return "GET " + recordsPath() + "?" + std::string(filter) + "page=" + std::to_string(n) + "&per_page=256";
  }

  ToolAnswer list(std::string_view args) { return svc.call(kReadAgent, "dns.records.list", args); }
  ToolAnswer del(const bj::object& o, std::string_view confirm = "") {
    return write("dns.records.delete", bj::serialize(o), confirm);
  }
};

// --- dns.records.list ----------------------------------------------------------

TEST_F(Records, ListReadsEveryPageFilteredByNameOrTypeSorted) {
  rec("A", "www.example.com", "192.0.2.2");
  rec("TXT", "www.example.com", "v=spf1 -all", R"({"comment":"mail policy"})");
  rec("AAAA", "www.example.com", "2001:db8::1");
  rec("A", "www.example.com", "192.0.2.1");
  rec("TXT", "www.example.com", "a first");
  rec("MX", "example.com", "mail.example.com", R"({"priority":10})");
  rec("SRV", "_sip._tcp.example.com", "",
      R"({"data":{"port":5060,"priority":1,"target":"sip.example.com","weight":5}})");
  rec("A", "other.example.com", "192.0.2.9");
  // The API hands out two records a page: the five of www are three pages.
  svc.api->setFaults({.recordPageCap = 2});
  requests();

  auto www = list(R"({"zone":"Example.COM.","name":"WWW"})");
  ASSERT_FALSE(www.isError) << www.text;
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /client/v4/zones?name=example.com&per_page=50",
                                                  page(1, "name.exact=www.example.com&"),
                                                  page(2, "name.exact=www.example.com&"),
                                                  page(3, "name.exact=www.example.com&")}));
  EXPECT_EQ(www.json.at("zone"), "example.com");
  EXPECT_EQ(www.json.at("count"), 5);
  EXPECT_EQ(www.json.at("truncated"), false);
  std::vector<std::string> order;
  for (const auto& r : www.json.at("records").as_array()) {
    order.push_back(std::string(r.at("type").as_string()) + " " + std::string(r.at("content").as_string()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A 192.0.2.1", "A 192.0.2.2", "AAAA 2001:db8::1", "TXT a first",
                                             "TXT v=spf1 -all"}));
  // Each record as the API gave it: "proxied" only where it applies,
  // "comment" when set.
  const auto& txt = www.json.at("records").at(4).as_object();
  EXPECT_EQ(bj::serialize(txt), R"({"id":")" + std::string(txt.at("id").as_string()) +
                                    R"(","type":"TXT","name":"www.example.com","content":"v=spf1 -all","ttl":300,)"
                                    R"("comment":"mail policy","modified_on":"2024-01-01T00:00:00.000000Z"})");
  EXPECT_EQ(www.json.at("records").at(0).at("proxied"), false);

  // By type alone, across the zone: "priority" and "data" when the record
  // has them, and no "content" for one kept as data.
  auto mx = list(R"({"zone":"example.com","type":"mx"})");
  ASSERT_FALSE(mx.isError) << mx.text;
  EXPECT_EQ(requests().back(), page(1) + "&type=MX");
  EXPECT_EQ(mx.json.at("records").at(0).at("priority"), 10);
  auto srv = list(R"({"zone":"example.com","type":"SRV"})");
  const auto& s = srv.json.at("records").at(0).as_object();
  EXPECT_FALSE(s.contains("content"));
  EXPECT_EQ(bj::serialize(s.at("data")), R"({"port":5060,"priority":1,"target":"sip.example.com","weight":5})");

  // The whole zone: eight records, four pages (the zone is known by now).
  requests();
  auto all = list(R"({"zone":"example.com"})");
  EXPECT_EQ(all.json.at("count"), 8);
  EXPECT_EQ(requests().size(), 4u);
  EXPECT_EQ(all.json.at("records").at(0).at("name"), "_sip._tcp.example.com");
}

TEST_F(Records, ListRefusesBeforeAnyRequest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"zone":"example.com","name":"app.other.org"})", "name app.other.org is not in zone example.com"},
      {R"({"zone":"example.com","name":"a\u0001b"})", "name must not contain control characters"},
      {R"({"zone":"example.com","type":"A\n"})", "type must not contain control characters"},
      {R"({"name":"www"})", "zone is required"},
      {R"({"zone":7})", "arguments: malformed"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(list(args).error(), want) << args;
  EXPECT_TRUE(requests().empty());
}

TEST(RecordsAtScale, AListPastFiveThousandIsTruncated) {
  DnsService svc;
  const std::string zone = svc.api->addZone("example.com");
  char name[32];
  for (int i = 0; i <= 5000; ++i) {
    std::snprintf(name, sizeof name, "n%04d.example.com", i);
    svc.api->addRecord(zone, {.type = "A", .name = name, .content = "192.0.2.1"});
  }
  auto a = svc.call(kReadAgent, "dns.records.list", R"({"zone":"example.com"})");
  ASSERT_FALSE(a.isError) << a.text.substr(0, 300);
  EXPECT_EQ(a.json.at("count"), 5000);
  EXPECT_EQ(a.json.at("truncated"), true);
  const auto& records = a.json.at("records").as_array();
  ASSERT_EQ(records.size(), 5000u);
  // The first 5,000 in the API's order: the 5,001st is the one left out.
  EXPECT_EQ(records.back().at("name"), "n4999.example.com");
  EXPECT_EQ(svc.api->seen().size(), 1u + 20u) << "the zone, then pages of 256";
}

// --- dns.records.delete --------------------------------------------------------

TEST_F(Records, DeleteInTwoCallsThenTheRecordIsGone) {
  const bj::object base{{"zone", "example.com"}, {"type", "txt"}, {"name", "_acme-challenge"}};
  rec("TXT", "_acme-challenge.example.com", "token-one");
  const std::string two = rec("TXT", "_acme-challenge.example.com", "token-two");
  rec("TXT", "_acme-challenge.example.com", "token-three");
  requests();
  EXPECT_EQ(del(base).error(), "3 TXT records at _acme-challenge.example.com: give content to choose one");

  bj::object req = base;
  req["content"] = "token-two";
  auto dry = del(req);
  ASSERT_FALSE(dry.isError) << dry.text;
  const std::string digest = dns::confirmDigest(
      {"delete", "example.com", "TXT", "_acme-challenge.example.com", "token-two", two, "token-two"});
  EXPECT_EQ(dry.text, R"({"confirm":")" + digest + R"(","content":"token-two","dry_run":true,"id":")" + two +
                          R"(","name":"_acme-challenge.example.com","type":"TXT","zone":"example.com"})");
  EXPECT_EQ(del(req, dns::confirmDigest({"x"})).error(), "confirm token does not apply to this change");
  requests();

  auto gone = del(req, digest);
  ASSERT_FALSE(gone.isError) << gone.text;
  EXPECT_EQ(gone.text, R"({"content":"token-two","deleted":true,"id":")" + two +
                           R"(","name":"_acme-challenge.example.com","proxied":false,"ttl":300,"type":"TXT","zone":"example.com"})");
  const std::string filter =
      "GET " + recordsPath() + "?name.exact=_acme-challenge.example.com&page=1&per_page=100&type=TXT";
  // The zone known from the dry-run: the record list, its re-read, the delete.
  EXPECT_EQ(requests(), (std::vector<std::string>{filter, filter, "DELETE " + recordsPath() + "/" + two}));
  const auto left = svc.api->records(zone);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].content, "token-one");
  EXPECT_EQ(left[1].content, "token-three");

  // Confirmed again: nothing left to delete, and no digest.
  EXPECT_EQ(del(req, digest).text, R"({"content":"token-two","deleted":false,"name":"_acme-challenge.example.com",)"
                                   R"("type":"TXT","unchanged":true,"zone":"example.com"})");
}

TEST_F(Records, DeleteOfARecordThatChangedSendsNothing) {
  rec("A", "old.example.com", "192.0.2.1");
  const bj::object req{{"zone", "example.com"}, {"type", "A"}, {"name", "old"}};
  const std::string digest = std::string(del(req).json.at("confirm").as_string());

  // Changed between the calls: the digest no longer applies.
  svc.api->edit([](std::vector<CfZone>& zs) { zs.at(0).records.at(0).content = "192.0.2.2"; });
  EXPECT_EQ(del(req, digest).error(), "confirm token does not apply to this change");

  // Changed between the confirming call's lookup and its delete.
  const std::string fresh = std::string(del(req).json.at("confirm").as_string());
  svc.api->afterNextRecordList([](std::vector<CfZone>& zs) { zs.at(0).records.at(0).ttl = 600; });
  requests();
  EXPECT_EQ(del(req, fresh).error(), "cloudflare: record changed before write");
  for (const auto& r : requests()) EXPECT_TRUE(r.starts_with("GET ")) << r;
  EXPECT_EQ(svc.api->records(zone).size(), 1u);
}

TEST_F(Records, AFleetHostsAddressRecordsAreNeverDeleted) {
  rec("A", "edge042.example.com", "192.0.2.42");
  rec("TXT", "edge042.example.com", "inventory tag");
  requests();
  for (std::string_view type : {"A", "aaaa", "CNAME"}) {
    const bj::object req{{"zone", "example.com"}, {"type", type}, {"name", "EDGE042"}};
    EXPECT_EQ(del(req).error(), "fleet host edge042.example.com delete refused") << type;
    EXPECT_EQ(del(req, dns::confirmDigest({"x"})).error(), "fleet host edge042.example.com delete refused") << type;
  }
  EXPECT_TRUE(requests().empty()) << "refused before the API is asked";
  // Its other records are not guarded.
  auto txt = del({{"zone", "example.com"}, {"type", "TXT"}, {"name", "edge042"}});
  EXPECT_EQ(txt.json.at("dry_run"), true) << txt.text;
}

using AuditedRecords = Audited<Records>;

TEST_F(AuditedRecords, TheTrailKeepsTheDeletedRecordWhole) {
  const std::string id =
      rec("MX", "example.com", "mail.example.com", R"({"priority":10,"comment":"old provider"})", 3600);
  const bj::object req{{"zone", "example.com"}, {"type", "MX"}, {"name", "@"}};
  const std::string digest = std::string(del(req).json.at("confirm").as_string());
  ASSERT_FALSE(del(req, digest).isError);

  const auto lines = trailLines();
  ASSERT_EQ(lines.size(), 3u);  // the dry run, the delete's "started" entry, its end
  EXPECT_EQ(lines[0].find("\"before\""), std::string::npos) << "a dry-run removes nothing";
  EXPECT_EQ(bj::parse(lines[1]).at("result"), "started");
  const auto entry = bj::parse(lines[2]);
  EXPECT_EQ(entry.at("action"), "dns.records.delete");
  EXPECT_EQ(entry.at("result"), "success");
  EXPECT_EQ(bj::serialize(entry.at("before")),
            R"({"comment":"old provider","content":"mail.example.com","id":")" + id +
                R"(","modified_on":"2024-01-01T00:00:00.000000Z","name":"example.com","priority":10,"ttl":3600,"type":"MX"})");
}

}  // namespace
}  // namespace zonewarden::test
