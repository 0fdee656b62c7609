// The writing tools end to end: MCP requests to the service, the service's
// requests to the Cloudflare stand-in, and origin probes sent through the
// seam to a loopback TLS server (nothing else is ever dialled).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <latch>
#include <thread>

#include "dns/digest.hpp"
#include "dns/record_lock.hpp"
#include "dns_fixture.hpp"

namespace zonewarden::test {
namespace {

namespace bj = boost::json;

constexpr std::string_view kMismatch = "confirm token does not apply to this change";
constexpr std::string_view kProbeFailed = "origin TLS probe failed";

class Writes : public ::testing::Test {
 protected:
  DnsService svc{{.origin = true}};
  std::string zone = svc.api->addZone("example.com");
  std::size_t mark = 0;

  std::string rec(std::string type, std::string name, std::string content, bool proxied = false,
                  std::int64_t ttl = 1) {
    return svc.api->addRecord(zone, {"", std::move(type), std::move(name), std::move(content), proxied, ttl});
  }

  // A call's arguments: the object with confirm added when not empty.
  static std::string args(bj::object o, std::string_view confirm = "") {
    if (!confirm.empty()) o["confirm"] = confirm;
    return bj::serialize(o);
  }

  ToolAnswer call(std::string_view tool, const bj::object& o, std::string_view confirm = "") {
    return svc.call(kWriteAgent, tool, args(o, confirm));
  }

  // The confirm digest of a dry-run, which must be one.
  std::string plan(std::string_view tool, const bj::object& o) {
    auto a = call(tool, o);
    EXPECT_FALSE(a.isError) << a.text;
    if (a.isError || !a.json.as_object().contains("confirm")) return "";
    return std::string(a.json.at("confirm").as_string());
  }

  // The requests the stand-in has seen since the last look, as
  // "METHOD target" or "METHOD target body".
  std::vector<std::string> requests() {
    auto all = svc.api->seen();
    std::vector<std::string> out;
    for (std::size_t i = mark; i < all.size(); ++i) {
      EXPECT_TRUE(all[i].authorized);
      out.push_back(all[i].method + " " + all[i].target + (all[i].body.empty() ? "" : " " + all[i].body));
    }
    mark = all.size();
    return out;
  }
  std::size_t writes() {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.starts_with("POST") || r.starts_with("PATCH");
    return n;
  }

  std::string zonesReq() const { return "GET /client/v4/zones?page=1&per_page=50"; }
  std::string listReq(std::string_view type, std::string_view name) const {
    return "GET /client/v4/zones/" + zone + "/dns_records?name=" + std::string(name) + "&per_page=100&type=" +
           std::string(type);
  }
  std::string recordsPath() const { return "/client/v4/zones/" + zone + "/dns_records"; }

  const CfRecord* find(std::string_view type, std::string_view name) {
    records_ = svc.api->records(zone);
    for (const auto& r : records_) {
      if (r.type == type && r.name == name) return &r;
    }
    return nullptr;
  }

 private:
  std::vector<CfRecord> records_;
};

// --- dns.records.ensure ------------------------------------------------------

TEST_F(Writes, EnsureCreatesInTwoCallsThenAnswersUnchanged) {
  const bj::object req{{"zone", "Example.COM."}, {"type", "a"},   {"name", "App"},
                       {"content", "192.0.2.30"}, {"proxied", false}, {"ttl", 300}};
  auto dry = call("dns.records.ensure", req);
  ASSERT_FALSE(dry.isError) << dry.text;
  const std::string digest =
      dns::confirmDigest({"ensure", "example.com", "A", "app.example.com", "192.0.2.30", "false", "300"});
  EXPECT_EQ(dry.text, R"({"confirm":")" + digest +
                          R"(","content":"192.0.2.30","dry_run":true,"name":"app.example.com","type":"A","zone":"example.com"})");
  EXPECT_EQ(requests(), (std::vector<std::string>{zonesReq(), listReq("A", "app.example.com")}));

  // The digest names the upper-cased type: "A" confirms the plan made for "a".
  bj::object confirmed = req;
  confirmed["type"] = "A";
  auto wrote = call("dns.records.ensure", confirmed, digest);
  ASSERT_FALSE(wrote.isError) << wrote.text;
  const CfRecord* made = find("A", "app.example.com");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(wrote.text, R"({"content":"192.0.2.30","id":")" + made->id +
                            R"(","name":"app.example.com","proxied":false,"ttl":300,"type":"A","unchanged":false,"wrote":true})");
  EXPECT_EQ(requests(),
            (std::vector<std::string>{
                zonesReq(), listReq("A", "app.example.com"), listReq("A", "app.example.com"),
                "POST " + recordsPath() +
                    R"( {"content":"192.0.2.30","name":"app.example.com","proxied":false,"ttl":300,"type":"A"})"}));

  // Once it matches, any confirm (right, wrong or none) gets the same answer.
  for (std::string_view confirm : {std::string_view(digest), std::string_view("wrong"), std::string_view()}) {
    auto again = call("dns.records.ensure", req, confirm);
    EXPECT_FALSE(again.isError) << again.text;
    EXPECT_EQ(again.json.at("unchanged"), true);
    EXPECT_EQ(again.json.at("wrote"), false);
    EXPECT_EQ(again.json.at("id").as_string(), made->id);
    EXPECT_EQ(requests().size(), 2u) << "a zone search and one record list";
  }
  EXPECT_TRUE(svc.dialled().empty()) << "no proxy, no probe";
}

TEST_F(Writes, EnsureUpdatesTheFoundRecordByItsId) {
  const std::string id = rec("A", "app.example.com", "192.0.2.1", false, 300);
  const bj::object req{{"zone", "example.com"}, {"type", "A"},   {"name", "app"},
                       {"content", "192.0.2.2"}, {"proxied", false}, {"ttl", 1}};
  const std::string digest = plan("dns.records.ensure", req);
  requests();
  auto a = call("dns.records.ensure", req, digest);
  ASSERT_FALSE(a.isError) << a.text;
  EXPECT_EQ(a.json.at("id").as_string(), id);
  EXPECT_EQ(a.json.at("ttl"), 1) << "ttl 1 is sent as 1";
  EXPECT_EQ(requests().back(), "PATCH " + recordsPath() + "/" + id +
                                   R"( {"content":"192.0.2.2","name":"app.example.com","proxied":false,"ttl":1,"type":"A"})");
}

TEST_F(Writes, EnsureRefusesBeforeWriting) {
  rec("A", "app.example.com", "2001:DB8::1");
  rec("AAAA", "v6.example.com", "2001:DB8::1");
  rec("A", "node1.example.com", "192.0.2.1", false, 300);
  rec("A", "edge7.example.com", "192.0.2.7", true, 300);
  rec("A", "twice.example.com", "192.0.2.8");
  rec("A", "twice.example.com", "192.0.2.9");
  rec("CNAME", "docs.example.com", "www.example.com");
  const bj::object base{{"zone", "example.com"}, {"type", "A"},    {"name", "app"},
                        {"content", "192.0.2.30"}, {"proxied", false}, {"ttl", 300}};
  auto with = [&](std::initializer_list<std::pair<std::string_view, bj::value>> changes) {
    bj::object o = base;
    for (const auto& [k, v] : changes) o[k] = v;
    return o;
  };
  const std::string digest = plan("dns.records.ensure", base);
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    std::string name;
    std::string args;  // raw JSON
    std::string want;  // the error
    bool reachesAPI = true;
  };
  const Case cases[] = {
      {"content changed by one character", args(with({{"content", "192.0.2.31"}}), digest), std::string(kMismatch)},
      {"another ttl", args(with({{"ttl", 301}}), digest), std::string(kMismatch)},
      {"digest in upper case", args(base, upper(digest)), std::string(kMismatch)},
      {"ttl quoted", R"({"zone":"example.com","type":"A","name":"app","content":"x","proxied":false,"ttl":"300"})",
       "arguments: malformed", false},
      {"ttl a fraction", R"({"zone":"example.com","type":"A","name":"app","content":"x","proxied":false,"ttl":1.5})",
       "arguments: malformed", false},
      {"proxied as text", R"({"zone":"example.com","type":"A","name":"app","content":"x","proxied":"true","ttl":1})",
       "arguments: malformed", false},
      {"ttl 0", args(with({{"ttl", 0}})), "ttl must be at least 1", false},
      {"proxied null", args(with({{"proxied", nullptr}})), "zone, type, name, content, proxied, and ttl are required",
       false},
      {"content blank", args(with({{"content", " "}})), "zone, type, name, content, proxied, and ttl are required",
       false},
      {"no such zone", args(with({{"zone", "example.org"}})), "zone \"example.org\" not found"},
      {"ambiguous", args(with({{"name", "twice"}})), "ambiguous A records for twice.example.com"},
      // Contents compare byte for byte: another spelling of the address is a replace.
      {"fleet content replace", args(with({{"name", "NODE1"}, {"content", "192.0.2.99"}})),
       "fleet host node1.example.com content replace refused: 192.0.2.99"},
      {"fleet proxy on", args(with({{"name", "node1"}, {"content", "192.0.2.1"}, {"proxied", true}})),
       "fleet host node1.example.com proxy-on refused"},
      {"fleet proxy on, new record", args(with({{"name", "edge42"}, {"proxied", true}})),
       "fleet host edge42.example.com proxy-on refused"},
      {"fleet both", args(with({{"name", "node1"}, {"proxied", true}}), digest),
       "fleet host node1.example.com proxy-on and content replace refused: 192.0.2.30"},
      {"AAAA spelled otherwise",
       args(with({{"type", "AAAA"}, {"name", "v6"}, {"content", "2001:db8::1"}, {"ttl", 1}}), "x"),
       std::string(kMismatch)},
      {"CNAME behind the proxy",
       args(with({{"type", "CNAME"}, {"name", "docs"}, {"content", "www.example.com"}, {"proxied", true}}),
            dns::confirmDigest({"ensure", "example.com", "CNAME", "docs.example.com", "www.example.com", "true", "300"})),
       std::string(kProbeFailed)},
      {"private origin", args(with({{"content", "10.0.0.5"}, {"proxied", true}}),
                              dns::confirmDigest({"ensure", "example.com", "A", "app.example.com", "10.0.0.5", "true", "300"})),
       std::string(kProbeFailed)},
  };
  for (const auto& c : cases) {
    requests();
    auto a = svc.call(kWriteAgent, "dns.records.ensure", c.args);
    EXPECT_TRUE(a.isError) << c.name;
    EXPECT_EQ(a.error(), c.want) << c.name;
    auto seen = requests();
    EXPECT_EQ(seen.empty(), !c.reachesAPI) << c.name;
    for (const auto& r : seen) EXPECT_TRUE(r.starts_with("GET ")) << c.name << ": " << r;
  }
  EXPECT_TRUE(svc.dialled().empty()) << "no address here may be dialled";
  EXPECT_EQ(svc.origin->accepted(), 0);
}

TEST_F(Writes, TheTokenInAnErrorIsRedacted) {
  rec("A", "node1.example.com", "192.0.2.1");
  auto a = call("dns.records.ensure", {{"zone", "example.com"}, {"type", "A"}, {"name", "node1"},
                                       {"content", kCfToken}, {"proxied", false}, {"ttl", 1}});
  EXPECT_EQ(a.error(), "fleet host node1.example.com content replace refused: [redacted]");
  EXPECT_EQ(svc.answers().find(kCfToken), std::string::npos);
}

TEST_F(Writes, FleetChangesThatAreAllowed) {
  const std::string id = rec("A", "node1.example.com", "192.0.2.1", true, 300);
  const bj::object base{{"zone", "example.com"}, {"type", "A"},   {"name", "node1"},
                        {"content", "192.0.2.1"}, {"proxied", true}, {"ttl", 60}};
  bj::object off = base;
  off["proxied"] = false;
  // Only the TTL, then the proxy off: each planned and written.
  for (const bj::object& req : {base, off}) {
    const std::string digest = plan("dns.records.ensure", req);
    auto a = call("dns.records.ensure", req, digest);
    ASSERT_FALSE(a.isError) << a.text;
    EXPECT_EQ(a.json.at("wrote"), true);
    EXPECT_EQ(a.json.at("id").as_string(), id);
  }
  EXPECT_EQ(find("A", "node1.example.com")->proxied, false);
  // A stem followed by letters, or a stem alone, is no fleet host.
  for (std::string_view name : {"nodes1", "node", "node1a"}) {
    bj::object req = base;
    req["name"] = name;
    auto a = call("dns.records.ensure", req);
    EXPECT_FALSE(a.isError) << name << ": " << a.text;
  }
  EXPECT_TRUE(svc.dialled().empty());
}

TEST_F(Writes, EnsureProbesTheOriginBeforeTheProxyGoesOn) {
  const bj::object req{{"zone", "example.com"}, {"type", "A"},  {"name", "web"},
                       {"content", " " + std::string(kOrigin) + " "}, {"proxied", true}, {"ttl", 1}};
  const std::string digest = plan("dns.records.ensure", req);
  EXPECT_TRUE(svc.dialled().empty()) << "a dry-run does not probe";
  auto a = call("dns.records.ensure", req, digest);
  ASSERT_FALSE(a.isError) << a.text;
  EXPECT_EQ(a.json.at("proxied"), true);
  EXPECT_EQ(svc.dialled(), std::vector<std::string>{"203.0.113.9:443"});
  EXPECT_TRUE(svc.origin->waitHandshakes(1));
  EXPECT_EQ(svc.origin->handshakes(), 1);
}

// --- dns.records.ensure_dual -------------------------------------------------

TEST_F(Writes, DualWithAGapReasonNeverReadsTheAAAARecord) {
  const std::string v6 = rec("AAAA", "app.example.com", "2001:db8::dead", true, 120);
  const bj::object req{{"zone", "example.com"}, {"name", "app"}, {"a", "192.0.2.30"},
                       {"aaaa_gap_reason", "ISP has no IPv6 here"}};
  auto dry = call("dns.records.ensure_dual", req);
  ASSERT_FALSE(dry.isError) << dry.text;
  const std::string digest = dns::confirmDigest(
      {"ensure_dual", "example.com", "app.example.com", "192.0.2.30", "", "ISP has no IPv6 here", "unset", "unset"});
  EXPECT_EQ(dry.text, R"({"a":"192.0.2.30","aaaa":"","aaaa_gap_reason":"ISP has no IPv6 here","confirm":")" + digest +
                          R"(","dry_run":true,"name":"app.example.com","zone":"example.com"})");
  EXPECT_EQ(requests(), (std::vector<std::string>{zonesReq(), listReq("A", "app.example.com")}));

  auto wrote = call("dns.records.ensure_dual", req, digest);
  EXPECT_EQ(wrote.text, R"({"deleted":false,"name":"app.example.com","unchanged":false,"wrote":true})");
  EXPECT_EQ(requests(),
            (std::vector<std::string>{
                zonesReq(), listReq("A", "app.example.com"), listReq("A", "app.example.com"),
                "POST " + recordsPath() +
                    R"( {"content":"192.0.2.30","name":"app.example.com","proxied":false,"ttl":1,"type":"A"})"}));
  const CfRecord* aaaa = find("AAAA", "app.example.com");
  ASSERT_NE(aaaa, nullptr);
  EXPECT_EQ(aaaa->id, v6);
  EXPECT_EQ(aaaa->content, "2001:db8::dead") << "left alone";

  auto same = call("dns.records.ensure_dual", req, "anything");
  EXPECT_EQ(same.text, R"({"a":"192.0.2.30","aaaa_gap_reason":"ISP has no IPv6 here","name":"app.example.com","unchanged":true})");
}

TEST_F(Writes, DualDigestsAndChecksWithoutTheAPI) {
  bj::object req{{"zone", "example.com"}, {"name", "app"}, {"a", "192.0.2.30"}, {"aaaa", "2001:db8::30"}};
  const std::string unset = plan("dns.records.ensure_dual", req);
  EXPECT_EQ(unset, dns::confirmDigest({"ensure_dual", "example.com", "app.example.com", "192.0.2.30", "2001:db8::30",
                                       "", "unset", "unset"}));
  req["ttl"] = 1;
  EXPECT_NE(plan("dns.records.ensure_dual", req), unset) << "ttl 1 is not an omitted ttl";
  requests();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"zone":"example.com","name":"app","a":"192.0.2.30"})",
       "aaaa is required unless aaaa_gap_reason records the gap"},
      {R"({"zone":"example.com","name":"app","a":"192.0.2.30","aaaa":" ","aaaa_gap_reason":""})",
       "aaaa is required unless aaaa_gap_reason records the gap"},
      {R"({"zone":"example.com","name":"app","aaaa":"2001:db8::1"})", "zone, name, and a are required"},
      {R"({"zone":"example.com","name":"app","a":"192.0.2.30","aaaa":"::1","ttl":0})", "ttl must be at least 1"},
      {R"({"zone":"example.com","name":"app","a":"192.0.2.30","aaaa":"::1","ttl":"1"})", "arguments: malformed"},
  };
  for (const auto& [a, want] : cases) EXPECT_EQ(svc.call(kWriteAgent, "dns.records.ensure_dual", a).error(), want) << a;
  EXPECT_TRUE(requests().empty());
}

TEST_F(Writes, DualKeepsFlagsItIsNotGivenAndWritesOnlyWhatDiffers) {
  const std::string a = rec("A", "app.example.com", "192.0.2.1", true, 300);
  const bj::object req{{"zone", "example.com"}, {"name", "app"}, {"a", "192.0.2.1"}, {"aaaa", "2001:db8::1"}};
  const std::string digest = plan("dns.records.ensure_dual", req);
  requests();
  auto wrote = call("dns.records.ensure_dual", req, digest);
  ASSERT_FALSE(wrote.isError) << wrote.text;
  // The A record matches; the missing AAAA record is made unproxied, TTL 1.
  auto seen = requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[4], listReq("AAAA", "app.example.com"));
  EXPECT_EQ(seen[5], "POST " + recordsPath() +
                         R"( {"content":"2001:db8::1","name":"app.example.com","proxied":false,"ttl":1,"type":"AAAA"})");
  // A new A content keeps the A record's own flag and TTL.
  bj::object moved = req;
  moved["a"] = "192.0.2.2";
  call("dns.records.ensure_dual", moved, plan("dns.records.ensure_dual", moved));
  EXPECT_EQ(requests().back(), "PATCH " + recordsPath() + "/" + a +
                                   R"( {"content":"192.0.2.2","name":"app.example.com","proxied":true,"ttl":300,"type":"A"})");
  auto same = call("dns.records.ensure_dual", moved);
  EXPECT_EQ(same.text, R"({"a":"192.0.2.2","aaaa":"2001:db8::1","name":"app.example.com","unchanged":true})");
}

TEST_F(Writes, DualAWrittenAAAAFailedThenRepeated) {
  const bj::object req{{"zone", "example.com"}, {"name", "app"}, {"a", "192.0.2.30"}, {"aaaa", "2001:db8::30"}};
  const std::string digest = plan("dns.records.ensure_dual", req);
  // Someone makes an AAAA record just after the A record's re-read (the
  // third record list of the call): the AAAA write is refused.
  svc.api->afterNextRecordList(
      [](std::vector<CfZone>& zs) { zs.at(0).records.push_back({"f00d", "AAAA", "app.example.com", "2001:db8::99"}); },
      2);
  requests();
  auto failed = call("dns.records.ensure_dual", req, digest);
  EXPECT_EQ(failed.error(), "cloudflare: record changed before write");
  EXPECT_EQ(writes(), 1u);
  ASSERT_NE(find("A", "app.example.com"), nullptr) << "no rollback: the A record stays";
  EXPECT_EQ(find("AAAA", "app.example.com")->content, "2001:db8::99");

  // The same call again: the A record matches, only the AAAA record is written.
  auto again = call("dns.records.ensure_dual", req, digest);
  ASSERT_FALSE(again.isError) << again.text;
  auto seen = requests();
  EXPECT_EQ(seen.back(), "PATCH " + recordsPath() +
                             R"(/f00d {"content":"2001:db8::30","name":"app.example.com","proxied":false,"ttl":1,"type":"AAAA"})");
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return !r.starts_with("GET"); }), 1);
}

TEST_F(Writes, DualFleetAndProbeRefusals) {
  rec("A", "node1.example.com", "192.0.2.1");
  rec("AAAA", "node1.example.com", "2001:db8::1");
  rec("A", "app.example.com", "10.0.0.5");
  struct Case {
    std::string name;
    bj::object req;
    std::string want;
    bool confirm = false;  // confirm with the dry-run's digest
  };
  const Case cases[] = {
      {"both contents", {{"zone", "example.com"}, {"name", "node1"}, {"a", "192.0.2.2"}, {"aaaa", "2001:db8::2"}},
       "fleet host node1.example.com content replace refused: 2001:db8::2"},
      {"A content", {{"zone", "example.com"}, {"name", "node1"}, {"a", "192.0.2.2"}, {"aaaa", "2001:db8::1"}},
       "fleet host node1.example.com content replace refused: 192.0.2.2"},
      {"proxy on", {{"zone", "example.com"}, {"name", "node1"}, {"a", "192.0.2.1"}, {"aaaa_gap_reason", "x"},
                    {"proxied", true}},
       "fleet host node1.example.com proxy-on refused"},
      {"private origin", {{"zone", "example.com"}, {"name", "app"}, {"a", "10.0.0.5"}, {"aaaa_gap_reason", "none"},
                          {"proxied", true}},
       std::string(kProbeFailed), true},
  };
  for (const auto& c : cases) {
    std::string confirm;
    if (c.confirm) confirm = plan("dns.records.ensure_dual", c.req);
    auto a = call("dns.records.ensure_dual", c.req, confirm);
    EXPECT_EQ(a.error(), c.want) << c.name;
    EXPECT_EQ(writes(), 0u) << c.name;
  }
  EXPECT_TRUE(svc.dialled().empty());
}

// --- dns.records.set_proxied -------------------------------------------------

TEST_F(Writes, SetProxiedOnProbesThenWritesOnlyTheFlag) {
  const std::string id = rec("A", "App.Example.com", std::string(kOrigin), false, 300);
  rec("AAAA", "app.example.com", "2001:db8::1");
  const bj::object on{{"zone", "Example.COM."}, {"name", "app"}, {"proxied", true}};
  auto dry = call("dns.records.set_proxied", on);
  const std::string digest = dns::confirmDigest({"set_proxied", "example.com", "A", "app.example.com", "true"});
  EXPECT_EQ(dry.text, R"({"confirm":")" + digest + R"(","dry_run":true,"name":"app.example.com","zone":"example.com"})");
  EXPECT_TRUE(svc.dialled().empty());
  requests();
  auto wrote = call("dns.records.set_proxied", on, digest);
  EXPECT_EQ(wrote.text, R"({"content":"203.0.113.9","id":")" + id +
                            R"(","name":"App.Example.com","proxied":true,"ttl":300,"type":"A","unchanged":false,"wrote":true})");
  EXPECT_EQ(svc.dialled(), std::vector<std::string>{"203.0.113.9:443"});
  EXPECT_EQ(requests().back(), "PATCH " + recordsPath() + "/" + id +
                                   R"( {"content":"203.0.113.9","name":"App.Example.com","proxied":true,"ttl":300,"type":"A"})");
  // On again: unchanged, whatever the confirm, and no probe.
  auto same = call("dns.records.set_proxied", on, "whatever");
  EXPECT_EQ(same.json.at("unchanged"), true);
  EXPECT_EQ(svc.dialled().size(), 1u);
  EXPECT_FALSE(find("AAAA", "app.example.com")->proxied) << "the AAAA record is not touched";
}

TEST_F(Writes, SetProxiedFailures) {
  rec("A", "lan.example.com", "192.168.1.10");
  rec("AAAA", "v6.example.com", "2001:db8::1");
  rec("A", "web.example.com", "198.51.100.7", true);
  auto digestFor = [](std::string_view name, std::string_view flag) {
    return dns::confirmDigest({"set_proxied", "example.com", "A", name, flag});
  };
  struct Case {
    std::string name;
    bj::object req;
    std::string confirm;
    std::string want;
  };
  const Case cases[] = {
      {"private origin", {{"zone", "example.com"}, {"name", "lan"}, {"proxied", true}},
       digestFor("lan.example.com", "true"), std::string(kProbeFailed)},
      {"only AAAA, on", {{"zone", "example.com"}, {"name", "v6"}, {"proxied", true}}, "",
       "origin TLS probe: no A record for v6.example.com"},
      {"only AAAA, off", {{"zone", "example.com"}, {"name", "v6"}, {"proxied", false}}, "",
       "origin TLS probe: no A record for v6.example.com"},
      {"wrong confirm", {{"zone", "example.com"}, {"name", "web"}, {"proxied", false}}, "abc", std::string(kMismatch)},
      {"proxied missing", {{"zone", "example.com"}, {"name", "web"}}, "", "zone, name, and proxied are required"},
      {"zone blank", {{"zone", " . "}, {"name", "web"}, {"proxied", true}}, "", "zone, name, and proxied are required"},
  };
  for (const auto& c : cases) {
    auto a = call("dns.records.set_proxied", c.req, c.confirm);
    EXPECT_EQ(a.error(), c.want) << c.name;
    EXPECT_EQ(writes(), 0u) << c.name;
  }
  // The dry-run of the private origin's proxy-on is fine: probes run only on confirming.
  EXPECT_FALSE(
      call("dns.records.set_proxied", bj::object{{"zone", "example.com"}, {"name", "lan"}, {"proxied", true}}).isError);
  EXPECT_TRUE(svc.dialled().empty());
}

TEST_F(Writes, SetProxiedFleetHost) {
  const std::string id = rec("A", "edge3.example.com", "192.0.2.3", true, 300);
  const bj::object on{{"zone", "example.com"}, {"name", "EDGE3"}, {"proxied", true}};
  const std::string digest = dns::confirmDigest({"set_proxied", "example.com", "A", "edge3.example.com", "true"});
  // On is refused in three wordings, without the token file or the API: the
  // file is made unreadable by its rules, and would fail any call that read it.
  svc.dir.chmod("cf.token", 0644);
  const std::pair<std::string, std::string> cases[] = {
      {"", "fleet host edge3.example.com proxy-on refused confirm=" + digest},
      {digest, "fleet host edge3.example.com proxy-on refused"},
      {"0000", "confirm token does not apply to fleet host edge3.example.com"},
  };
  for (const auto& [confirm, want] : cases) EXPECT_EQ(call("dns.records.set_proxied", on, confirm).error(), want);
  EXPECT_TRUE(requests().empty());
  svc.dir.chmod("cf.token", 0600);
  // Off is planned and written like any other, without a probe.
  const bj::object off{{"zone", "example.com"}, {"name", "edge3"}, {"proxied", false}};
  auto wrote = call("dns.records.set_proxied", off, plan("dns.records.set_proxied", off));
  ASSERT_FALSE(wrote.isError) << wrote.text;
  EXPECT_EQ(wrote.json.at("proxied"), false);
  EXPECT_EQ(wrote.json.at("id").as_string(), id);
  EXPECT_TRUE(svc.dialled().empty());
}

// --- racing writers ------------------------------------------------------------

// Two confirming calls for one record, both looking before either writes
// (the stand-in holds their record lists until both have asked): exactly
// one writes, the other is refused, and no record is made twice.
TEST(WritesRace, AtMostOneOfTwoConfirmingCallsWrites) {
  DnsService svc({.apiThreads = 4});
  const std::string zone = svc.api->addZone("example.com");
  svc.session(kWriteAgent);
  svc.session(kAdminAgent);
  constexpr int kPairs = 24;
  int refused = 0;
  for (int i = 0; i < kPairs; ++i) {
    const std::string name = "race" + std::to_string(i);
    // Even pairs create the record, odd pairs update one.
    if (i % 2 == 1) svc.api->addRecord(zone, {"", "A", name + ".example.com", "192.0.2.1", false, 300});
    const std::string args = bj::serialize(bj::object{{"zone", "example.com"}, {"type", "A"}, {"name", name},
                                                      {"content", "192.0.2.2"}, {"proxied", false}, {"ttl", 300}});
    auto dry = svc.call(kWriteAgent, "dns.records.ensure", args);
    ASSERT_FALSE(dry.isError) << dry.text;
    bj::object confirmed = bj::parse(args).as_object();
    confirmed["confirm"] = dry.json.at("confirm");
    const std::string body = bj::serialize(confirmed);

    svc.api->gateRecordLists(2);
    std::latch start(2);
    ToolAnswer answers[2];
    std::thread t[2];
    for (int k = 0; k < 2; ++k) {
      t[k] = std::thread([&, k] {
        start.arrive_and_wait();
        answers[k] = svc.call(k == 0 ? kWriteAgent : kAdminAgent, "dns.records.ensure", body);
      });
    }
    for (auto& th : t) th.join();
    int wrote = 0;
    for (const auto& a : answers) {
      if (!a.isError) {
        wrote += a.json.at("wrote").as_bool();
        continue;
      }
      EXPECT_EQ(a.error(), "cloudflare: record changed before write") << name;
      ++refused;
    }
    EXPECT_EQ(wrote, 1) << name;
    int copies = 0;
    for (const auto& r : svc.api->records(zone)) copies += r.name == name + ".example.com";
    EXPECT_EQ(copies, 1) << name;
  }
  EXPECT_EQ(refused, kPairs);
  EXPECT_EQ(dns::RecordLocks::process().size(), 0u) << "no lock outlives its write";
}

}  // namespace
}  // namespace zonewarden::test
