// The API calls against the Cloudflare stand-in on loopback: status and
// envelope rules, zone paging, lookups, and the guarded write.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "dns/api.hpp"
#include "support/cf_standin.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"

namespace zonewarden::dns {
namespace {

using test::CfFaults;
using test::CfRecord;
using test::CfStandin;

// The one token the CfStandin server accepts. It is written into the token file, compared against
// api.token(), and expected to show up as "[redacted]" in errors.
constexpr std::string_view kToken = "cf-Api-Token-987654321";

// Each test gets a fresh temp dir holding a mode-0600 token file, a CfStandin that accepts kToken,
// a new Client, and a CancelSource. Only APIs built through open() carry that source's token, so
// only they are aborted by cancel.cancel().
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    tokenFile = dir.writeFile("cf.token", std::string(kToken) + "\n", 0600);
    client = Client::make().value();
  }

  // Passes the fixture's cancel token, so one cancel.cancel() aborts every call made through the
  // returned API. The EXPECT reports the open error's text before the result is moved out.
  API open() {
    auto a = openAPI(cancel.token(), client, Settings{cf.baseURL(), tokenFile});
    EXPECT_TRUE(a) << a.error().message();
    return std::move(*a);
  }

  test::TempDir dir;
  std::string tokenFile;
  // Members are built in declaration order, so dir and cf already exist when the constructor body
  // writes the token file and reads cf.baseURL() later.
  CfStandin cf{CfStandin::Options{.token = std::string(kToken)}};
  std::shared_ptr<Client> client;
  core::CancelSource cancel;
};

TEST_F(ApiTest, OpenNeedsBothSettingsAndAGoodTokenFile) {
  // An empty base, an empty token path and a default Settings all fail with one combined message,
  // so no half-filled Settings gets past openAPI.
  for (Settings s : {Settings{"", tokenFile}, Settings{cf.baseURL(), ""}, Settings{}}) {
    // A default cancel token is passed; nothing here can cancel the call.
    auto a = openAPI({}, client, s);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "cloudflare api_base and token_file are required");
  }
  // The file is still present with the right content, but group-readable mode 0640 alone is enough
  // for openAPI to refuse it.
  dir.chmod("cf.token", 0640);
  EXPECT_EQ(openAPI({}, client, Settings{cf.baseURL(), tokenFile}).error().message(),
            "cloudflare token file must be a regular file mode 0600");
}

TEST_F(ApiTest, StatusAndEnvelopeRules) {
  const std::string zone = cf.addZone("example.com");
  struct Case {
    std::string name;
    CfFaults faults;
    std::string want;  // "" for success
  };
  // Any status other than 200 fails, even 201 with a well-formed body. A success:false envelope
  // and a non-JSON body report the same text. A body of exactly kMaxBodyBytes is read whole, but
  // one byte more is cut at the limit, no longer parses, and shows up as "unsuccessful" rather
  // than as a size error.
  const Case cases[] = {
      {"plain", {}, ""},
      {"201 with a good body", {.status = 201}, "cloudflare: HTTP 201"},
      {"204", {.status = 204}, "cloudflare: HTTP 204"},
      {"304", {.status = 304}, "cloudflare: HTTP 304"},
      {"500", {.status = 500}, "cloudflare: HTTP 500"},
      {"success false with data", {.unsuccessful = true}, "cloudflare: unsuccessful"},
      {"not JSON", {.malformedBody = true}, "cloudflare: unsuccessful"},
      {"connection ends mid-body", {.cutBody = true}, "cloudflare: response read failed"},
      {"body of exactly 1 MiB", {.bodyBytes = kMaxBodyBytes}, ""},
      {"body one byte over 1 MiB, cut", {.bodyBytes = kMaxBodyBytes + 1}, "cloudflare: unsuccessful"},
  };
  // One API serves every case in turn, and the exact-limit case succeeds after earlier failures,
  // so a failed call leaves the API usable for the next.
  auto api = open();
  for (const auto& c : cases) {
    cf.setFaults(c.faults);
    auto id = api.zoneID("example.com");
    // A success maps to "", so one comparison covers both the passing and the failing cases.
    EXPECT_EQ(id ? "" : id.error().message(), c.want) << c.name;
  }
  // A record list of the wrong shape.
  cf.setFaults({.malformedResult = true});
  // A well-formed envelope whose result has the wrong shape for a record list gets its own
  // message, distinct from the envelope failures above.
  EXPECT_EQ(api.records(zone, "A", "").error().message(), "cloudflare: malformed result");
}

TEST_F(ApiTest, RedirectIsRefusedForEveryRequest) {
  const std::string zone = cf.addZone("example.com");
  // Nothing listens on port 1, so a followed redirect would fail differently from the refusal the
  // test expects.
  cf.setFaults({.redirect = "http://127.0.0.1:1/elsewhere"});
  auto api = open();
  auto z = api.zoneID("example.com");
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error().message().starts_with("cloudflare: ")) << z.error().message();
  // The zone lookup reports the refusal with a "cloudflare zones:" detail under the general
  // "cloudflare: " prefix.
  EXPECT_NE(z.error().message().find("cloudflare zones: redirect refused"), std::string::npos);
  auto r = api.records(zone, "A", "x.example.com");
  ASSERT_FALSE(r);
  // The records call carries the same "cloudflare zones: redirect refused" detail text.
  EXPECT_NE(r.error().message().find("cloudflare zones: redirect refused"), std::string::npos);
  // Nothing was sent to the redirect's target: one request each.
  EXPECT_EQ(cf.stats().requests, 2u);
}

TEST_F(ApiTest, TransportFailureKeepsItsOwnText) {
  // A plain-http base is accepted on loopback. Port 1 refuses the connection, so the error comes
  // from the transport.
  auto api = openAPI({}, client, Settings{"http://127.0.0.1:1/client/v4", tokenFile}).value();
  auto z = api.zoneID("example.com");
  ASSERT_FALSE(z);
  // A transport error keeps its own text after the prefix, and that text names the method and the
  // full URL with the name filter and per_page=50 query.
  EXPECT_TRUE(z.error().message().starts_with("cloudflare: GET \"http://127.0.0.1:1/client/v4/zones?name=example.com&per_page=50\"")) 
      << z.error().message();
  auto bad = openAPI({}, client, Settings{"http://example.com/v4", tokenFile}).value();
  // openAPI itself accepts an http base on a non-loopback host; the https rule is enforced when
  // the first request is made, and it fails there with its own message.
  EXPECT_EQ(bad.zoneID("example.com").error().message(), "cloudflare api_base must be https off loopback");
}

TEST_F(ApiTest, ZoneFoundByTheNameFilterInOneRequest) {
  // 600 zones fill twelve pages of 50, so at 50 per page the 601st zone added next lands on page
  // 13, where a walk through the pages would take 13 requests.
  for (int i = 1; i <= 600; ++i) cf.addZone("z" + std::to_string(i) + ".example");
  const std::string late = cf.addZone("Example.com.");  // the 601st: page 13 of 50
  auto api = open();
  // Case, a trailing dot and surrounding spaces are all dropped before matching, so each spelling
  // finds the stored "Example.com." zone.
  for (std::string_view name : {"example.com", "EXAMPLE.com.", " example.com "}) {
    const auto before = cf.stats().requests;
    auto id = api.zoneID(name);
    // value_or with the error text makes a failure show its message in place of an id.
    EXPECT_EQ(id.value_or(id.error().message()), late) << name;
    EXPECT_EQ(cf.stats().requests - before, 1u) << name;
  }
  // The query sends the normalized name: lowercase, with no trailing dot and no spaces.
  EXPECT_EQ(cf.seen().back().target, "/client/v4/zones?name=example.com&per_page=50");
  // " . " trims to "." and then loses its dot, leaving an empty name that is refused before any
  // request.
  EXPECT_EQ(api.zoneID(" . ").error().message(), "zone is required");
  EXPECT_EQ(api.zoneID("").error().message(), "zone is required");

  // Without a page count the answer is as good.
  cf.setFaults({.noPageCount = true});
  EXPECT_EQ(api.zoneID("example.com").value_or(""), late);
  // A filter the API ignored cannot pick another zone: the first page of
  // all zones does not hold it.
  cf.setFaults({.ignoreNameFilter = true});
  // With the filter ignored, the reply is the first 50 zones, z1 to z50. zoneID does not page
  // further, and it matches names on its own side, so it returns not found rather than some other
  // zone.
  EXPECT_EQ(api.zoneID("example.com").error().message(), "zone \"example.com\" not found");
  // z7 is on that first page, so name matching on the client still finds it.
  EXPECT_TRUE(api.zoneID("z7.example"));
}

TEST_F(ApiTest, OfSeveralZonesOfOneNameTheActiveOneElseTheFirst) {
  // Three zones share one name, added in this order: pending, active, moved. The id of the
  // "active" one is expected.
  const std::string pending = cf.addZone("example.com", "pending");
  const std::string active = cf.addZone("example.com", "active");
  cf.addZone("example.com", "moved");
  auto api = open();
  EXPECT_EQ(api.zoneID("example.com").value_or(""), active);
  // Index 1 is the zone added as active. Once it is deactivated, none is active, and the first by
  // position, the pending one, wins over "moved".
  cf.edit([](std::vector<test::CfZone>& zs) { zs.at(1).status = "deactivated"; });
  EXPECT_EQ(api.zoneID("example.com").value_or(""), pending);
}

TEST_F(ApiTest, RecordListsAreReadToTheirLastPage) {
  const std::string zone = cf.addZone("example.com");
  for (int i = 0; i < 4; ++i) {
    // Four filler records go in ahead of the target. At two per page they fill pages 1 and 2,
    // which puts app.example.com alone on page 3.
    cf.addRecord(zone, {.type = "A", .name = "n" + std::to_string(i) + ".example.com", .content = "192.0.2.1"});
  }
  cf.addRecord(zone, {.type = "A", .name = "app.example.com", .content = "192.0.2.9"});
  auto api = open();
  struct Case {
    std::string name;
    CfFaults faults;
  };
  // The API ignores the name filter and pages by two: the record is on page 3.
  const Case cases[] = {
      {"total_pages", {.recordPageCap = 2, .ignoreNameFilter = true}},
      {"no total_pages", {.noPageCount = true, .recordPageCap = 2, .ignoreNameFilter = true}},
  };
  for (const auto& c : cases) {
    cf.setFaults(c.faults);
    const auto before = cf.seen().size();
    // lookupIn takes a zone id directly, so every request it makes is a record-list page.
    auto found = api.lookupIn(zone, "A", "app.example.com");
    ASSERT_TRUE(found) << c.name << ": " << found.error().message();
    EXPECT_TRUE(found->found) << c.name;
    EXPECT_EQ(found->record.Content, "192.0.2.9") << c.name;
    // Exactly three list requests go out per case: pages 1, 2 and 3.
    EXPECT_EQ(cf.seen().size() - before, 3u) << c.name;
  }
  // The last request asks for page=3 and keeps per_page=100 and the name.exact and type filters,
  // with the query keys in alphabetical order.
  EXPECT_EQ(cf.seen().back().target,
            "/client/v4/zones/" + zone + "/dns_records?name.exact=app.example.com&page=3&per_page=100&type=A");

  // A null result is an empty list.
  cf.setFaults({.nullRecordList = true});
  // A null result list comes back as found == false rather than as an error.
  auto none = api.lookupIn(zone, "A", "app.example.com");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->found);

  // More than ten pages: a failure, never a record missed.
  for (int i = 0; i < 20; ++i) {
    // Twenty more records make 25 in all. At two per page that is 13 pages, past the ten-page
    // limit.
    cf.addRecord(zone, {.type = "A", .name = "m" + std::to_string(i) + ".example.com", .content = "192.0.2.1"});
  }
  cf.setFaults({.recordPageCap = 2, .ignoreNameFilter = true});
  const auto before = cf.seen().size();
  EXPECT_EQ(api.lookupIn(zone, "A", "nowhere.example.com").error().message(),
            "cloudflare: the record list has more than 10 pages");
  // The client stops after exactly ten requests and fails, without reading further and without
  // reporting the record as missing.
  EXPECT_EQ(cf.seen().size() - before, 10u);
}

TEST(ApiReasons, WhatTheAgentReadsOfTheAPIsErrors) {
  // Each case pairs a response body with the suffix apiReasons makes from it. A code comes before
  // its message, entries from error_chain follow after "; ", and only the first three errors are
  // kept. Control characters, including NUL, DEL and U+0085, are dropped while the printable text
  // around them stays. An empty, non-array or non-JSON errors value gives "", and a code with no
  // message still gives ": 1000".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"success":false,"errors":[{"code":9021,"message":"TTL must be between 30 and 86400 seconds, or 1 for Automatic"}]})",
       ": 9021 TTL must be between 30 and 86400 seconds, or 1 for Automatic"},
      {R"({"errors":[{"code":1004,"message":"DNS Validation Error","error_chain":[{"code":9021,"message":"bad ttl"}]}]})",
       ": 1004 DNS Validation Error; 9021 bad ttl"},
      {R"({"errors":[{"code":1,"message":"a"},{"code":2,"message":"b"},{"code":3,"message":"c"},{"code":4,"message":"d"}]})",
       ": 1 a; 2 b; 3 c"},
      {R"({"errors":[{"code":7,"message":"line\nbreak\u0000\u001b[31m\u007f\u0085"}]})", ": 7 linebreak[31m"},
      {R"({"errors":[{"code":7,"message":")" + std::string(300, 'x') + R"("}]})", ": 7 " + std::string(198, 'x')},
      // Cut at a character boundary: U+00E9 is two bytes.
      {R"({"errors":[{"message":")" + std::string(199, 'x') + "\u00e9" + R"("}]})", ": " + std::string(199, 'x')},
      {R"({"errors":[]})", ""},
      {R"({"errors":"no"})", ""},
      {"not json", ""},
      {R"({"errors":[{"code":1000}]})", ": 1000"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(apiReasons(body), want) << body;
}

TEST_F(ApiTest, LookupFindsOneRecordAndRefusesAmbiguity) {
  const std::string zone = cf.addZone("example.com");
  // An A and an AAAA record share one name, so the lookup must filter on type as well as on name.
  cf.addRecord(zone, {.type = "A", .name = "app.example.com", .content = "192.0.2.1", .ttl = 300});
  cf.addRecord(zone, {.type = "AAAA", .name = "app.example.com", .content = "2001:db8::1"});
  auto api = open();

  auto a = api.lookup("example.com", "A", "app.example.com");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->zoneID, zone);
  EXPECT_TRUE(a->found);
  EXPECT_EQ(a->record.Content, "192.0.2.1");
  EXPECT_EQ(a->record.TTL, 300);
  // The lookup resolves the zone first, then makes one record-list request for page 1 with the
  // exact name and type.
  EXPECT_EQ(cf.seen().back().target,
            "/client/v4/zones/" + zone + "/dns_records?name.exact=app.example.com&page=1&per_page=100&type=A");

  auto none = api.lookup("example.com", "CNAME", "app.example.com");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);

  // Names are compared without regard to case, so this second A record makes two matches, and
  // lookup refuses rather than picking one.
  cf.addRecord(zone, {.type = "A", .name = "APP.example.com", .content = "192.0.2.2"});
  EXPECT_EQ(api.lookup("example.com", "A", "app.example.com").error().message(),
            "ambiguous A records for app.example.com");
}

TEST(OneRecord, Matching) {
  const std::vector<Record> list = {
      {"1", "A", "app.example.com", "192.0.2.1", false, 1},
      {"2", "AAAA", "app.example.com.", "2001:db8::1", false, 1},
      {"3", "A", "other.example.com", "192.0.2.3", false, 1},
  };
  // Type matches without regard to case ("a" finds "A"), and name matches without regard to case
  // or a trailing dot. The result is an error on ambiguity, otherwise a pointer into the list that
  // is null when nothing matches.
  auto a = oneRecord(list, "a", "APP.example.com");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->ID, "1");
  auto aaaa = oneRecord(list, "AAAA", "app.example.com");
  ASSERT_TRUE(aaaa && *aaaa);
  EXPECT_EQ((*aaaa)->ID, "2");
  auto none = oneRecord(list, "TXT", "app.example.com");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A record listed twice still counts as two matches. The message quotes the name as it was asked
  // for, trailing dot included.
  auto twice = oneRecord({list[0], list[0]}, "A", "app.example.com.");
  EXPECT_EQ(twice.error().message(), "ambiguous A records for app.example.com.");
}

TEST_F(ApiTest, WriteRecordSendsTheFiveMembersAndReadsWhatWasStored) {
  const std::string zone = cf.addZone("example.com");
  auto api = open();
  // A null existing record means create: a POST to the zone's record collection. The result is the
  // record as stored, with a fresh ID.
  auto made = api.writeRecord(zone, nullptr, "A", "new.example.com", "192.0.2.7", true, 1);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(made->ID.empty());
  EXPECT_EQ(made->Name, "new.example.com");
  EXPECT_TRUE(made->Proxied);
  auto seen = cf.seen().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/client/v4/zones/" + zone + "/dns_records");
  // Exactly five members are sent, with keys in alphabetical order and no id.
  EXPECT_EQ(seen.body, R"({"content":"192.0.2.7","name":"new.example.com","proxied":true,"ttl":1,"type":"A"})");

  // Passing the created record makes this an update: a PATCH to that record's own path that keeps
  // its ID.
  auto changed = api.writeRecord(zone, &*made, "A", "new.example.com", "192.0.2.8", false, 1);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->ID, made->ID);
  EXPECT_EQ(changed->Content, "192.0.2.8");
  EXPECT_EQ(cf.seen().back().method, "PATCH");
  EXPECT_EQ(cf.seen().back().target, "/client/v4/zones/" + zone + "/dns_records/" + made->ID);
  EXPECT_EQ(cf.records(zone).at(0).content, "192.0.2.8");

  Record noID;
  // A default Record has an empty ID, and an update with no ID is refused before anything is sent.
  EXPECT_EQ(api.writeRecord(zone, &noID, "A", "x", "y", false, 1).error().message(), "cloudflare: record id is empty");
}

TEST_F(ApiTest, IdentifiersAreEscapedOnceOnTheWire) {
  std::string zone;
  // A zone id holding a space and a slash goes straight into the server's zone list through edit.
  cf.edit([&](std::vector<test::CfZone>& zones) { zones.push_back({"zone id/1", "odd.example", {}}); });
  auto api = open();
  auto id = api.zoneID("odd.example");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "zone id/1");
  auto made = api.writeRecord(*id, nullptr, "TXT", "odd.example", "v=1", false, 1);
  ASSERT_TRUE(made) << made.error().message();
  // The id is percent-encoded once in the path (%20 and %2F), not double-encoded.
  EXPECT_EQ(cf.seen().back().target, "/client/v4/zones/zone%20id%2F1/dns_records");
}

TEST_F(ApiTest, GuardedWriteRefusesAChangedVanishedOrNewRecord) {
  const std::string zone = cf.addZone("example.com");
  const CfRecord base{.type = "A", .name = "app.example.com", .content = "192.0.2.1", .ttl = 300};
  auto api = open();

  using Records = std::vector<CfRecord>;
  struct Case {
    std::string name;
    bool exists;  // a record is there at the lookup
    std::function<void(Records&)> meanwhile;
  };
  // Each case changes the zone between lookup and write: a changed field, a new id, a deletion, or
  // a record appearing where the lookup found none. writeChecked must refuse every one of them.
  const Case cases[] = {
      {"content changed", true, [](Records& rs) { rs.at(0).content = "192.0.2.99"; }},
      {"proxied changed", true, [](Records& rs) { rs.at(0).proxied = true; }},
      {"ttl changed", true, [](Records& rs) { rs.at(0).ttl = 60; }},
      {"replaced under another id", true, [](Records& rs) { rs.at(0).id = "other"; }},
      {"vanished", true, [](Records& rs) { rs.clear(); }},
      {"created meanwhile", false,
       [](Records& rs) { rs.push_back({"n1", "A", "app.example.com", "192.0.2.5", false, 1}); }},
  };
  for (const auto& c : cases) {
    // Every case starts from an empty zone, with the base record added only when `exists` is set.
    cf.edit([](std::vector<test::CfZone>& zs) { zs.at(0).records.clear(); });
    if (c.exists) cf.addRecord(zone, base);
    // The change lands right after the lookup's list, before the re-read.
    cf.afterNextRecordList([&](std::vector<test::CfZone>& zs) { c.meanwhile(zs.at(0).records); });
    auto found = api.lookup("example.com", "A", "app.example.com");
    ASSERT_TRUE(found) << c.name;
    ASSERT_EQ(found->found, c.exists) << c.name;
    const auto sent = cf.seen().size();
    // The looked-up record is passed for an update, and nullptr when the lookup found nothing,
    // which asks for a create.
    auto w = api.writeChecked(zone, c.exists ? &found->record : nullptr, "A", "app.example.com", "192.0.2.10",
                              false, 300);
    EXPECT_EQ(w ? "" : w.error().message(), "cloudflare: record changed before write") << c.name;
    // Only the re-read went out.
    EXPECT_EQ(cf.seen().size() - sent, 1u) << c.name;
    EXPECT_EQ(cf.seen().back().method, "GET") << c.name;
  }
}

TEST_F(ApiTest, GuardedWriteGoesAheadWhenNothingChanged) {
  const std::string zone = cf.addZone("example.com");
  auto api = open();
  // A creation, then an update of what was created.
  ASSERT_FALSE(api.lookup("example.com", "A", "app.example.com").value().found);
  auto made = api.writeChecked(zone, nullptr, "A", "app.example.com", "192.0.2.1", false, 300);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(cf.seen().back().method, "POST");
  auto found = api.lookup("example.com", "A", "app.example.com").value();
  ASSERT_TRUE(found.found);
  // Passing the freshly looked-up record, unchanged since, lets the guarded update go out as a
  // PATCH.
  auto updated = api.writeChecked(zone, &found.record, "A", "app.example.com", "192.0.2.2", true, 1);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(cf.seen().back().method, "PATCH");
  EXPECT_EQ(cf.records(zone).at(0).content, "192.0.2.2");
  EXPECT_TRUE(cf.records(zone).at(0).proxied);
}

TEST_F(ApiTest, TokenChangedOnDiskIsUsedByTheNextCall) {
  cf.addZone("example.com");
  EXPECT_TRUE(open().zoneID("example.com"));
  // The server now accepts only the new token. The next open() still reads the old token from disk
  // and is refused with 403 and the API's reason.
  cf.setToken("cf-Rotated-Token-555");
  EXPECT_EQ(open().zoneID("example.com").error().message(), "cloudflare: HTTP 403: 9109 Invalid access token");
  dir.writeFile("cf.token", "cf-Rotated-Token-555\n", 0600);
  // Each open() reads the token file again, so rewriting the file is enough for the next API to be
  // accepted.
  EXPECT_TRUE(open().zoneID("example.com"));
  auto seen = cf.seen();
  EXPECT_TRUE(seen.back().authorized);
  // The refused request went out with the old token, so it was not authorized; the last request
  // was.
  EXPECT_FALSE(seen[seen.size() - 2].authorized);
}

TEST_F(ApiTest, WipeDropsTheToken) {
  auto api = open();
  EXPECT_TRUE(api.token() == kToken);
  // wipe empties the token the API holds.
  api.wipe();
  EXPECT_TRUE(api.token().empty());
  auto moved = open();
  // Moving an API leaves the moved-from object with an empty token; the token goes with the move.
  API other = std::move(moved);
  EXPECT_TRUE(moved.token().empty());
  EXPECT_TRUE(other.token() == kToken);
}

TEST_F(ApiTest, WithAPIRedactsTheTokenFromErrors) {
  const Settings settings{cf.baseURL(), tokenFile};
  // Every occurrence of the token in the callback's error is replaced with "[redacted]", not just
  // the first.
  auto leaky = runOnOpenedAPI({}, client, settings, [&](API& api) -> core::Result<int> {
    return core::fail("upstream said: " + api.token() + " is bad, " + api.token());
  });
  ASSERT_FALSE(leaky);
  EXPECT_EQ(leaky.error().message(), "upstream said: [redacted] is bad, [redacted]");
  auto fine = runOnOpenedAPI({}, client, settings,
                             [&](API& api) -> core::Result<std::string> { return api.zoneID("missing.example"); });
  EXPECT_EQ(fine.error().message(), "zone \"missing.example\" not found");
  // Errors before the API exists come back as they are.
  auto none = runOnOpenedAPI({}, client, Settings{}, [](API&) -> core::Result<int> { return 1; });
  EXPECT_EQ(none.error().message(), "cloudflare api_base and token_file are required");
}

TEST_F(ApiTest, CancellationAbortsARequestInFlight) {
  cf.addZone("example.com");
  // The server holds the answer for five minutes, so only cancellation can end the call within the
  // test.
  cf.setFaults({.delay = std::chrono::minutes(5)});
  auto api = open();
  std::thread t([&] {
    // The cancel comes only once the request is on the wire, so it aborts a request in flight
    // rather than one not yet sent.
    ASSERT_TRUE(cf.waitFor([](const test::CfStats& s) { return s.inFlight == 1; }));
    cancel.cancel();
  });
  auto z = api.zoneID("example.com");
  t.join();
  ASSERT_FALSE(z);
  EXPECT_NE(z.error().message().find("request cancelled"), std::string::npos) << z.error().message();
  // The stand-in sees its client go away.
  EXPECT_TRUE(cf.waitFor([](const test::CfStats& s) { return s.abandoned == 1; }));
  // A call whose token has already fired sends nothing.
  auto again = api.zoneID("example.com");
  EXPECT_FALSE(again);
  // The token has already fired, so the second call fails before sending: the server still counts
  // one request.
  EXPECT_EQ(cf.stats().requests, 1u);
}

TEST(ClientTest, HttpsAgainstTheTestAuthorityAndConnectionsAreReused) {
  test::TempDir dir;
  test::TestCa ca(dir.path(), "cf");
  // The server speaks TLS with a certificate from the test CA, which a default Client does not
  // trust.
  CfStandin cf{CfStandin::Options{.token = std::string(kToken), .certFile = ca.server().cert,
                                  .keyFile = ca.server().key}};
  cf.addZone("example.com");
  const std::string tokenFile = dir.writeFile("cf.token", std::string(kToken), 0600);

  // Without the test authority the certificate is not trusted.
  auto plain = Client::make().value();
  // Without the CA the handshake fails, and the error keeps the GET and https URL prefix.
  auto refused = openAPI({}, plain, Settings{cf.baseURL(), tokenFile}).value().zoneID("example.com");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("cloudflare: GET \"https://")) << refused.error().message();

  auto client = Client::make(ClientOptions{.caFile = ca.caFile()}).value();
  // Each pass opens a new API on the same Client, so the connection pool belongs to the Client,
  // not to the API.
  for (int i = 0; i < 5; ++i) {
    auto api = openAPI({}, client, Settings{cf.baseURL(), tokenFile}).value();
    EXPECT_TRUE(api.zoneID("example.com"));
  }
  // One refused handshake, then one connection for five calls in a row.
  EXPECT_EQ(cf.stats().handshakes, 1u);
  // Two connections: the refused one from the untrusted Client, and one that serves all five
  // trusted calls.
  EXPECT_EQ(cf.stats().connections, 2u);
  EXPECT_EQ(client->slotsCreated(), 1u);
  EXPECT_EQ(client->slotsIdle(), 1u);
}

TEST(ClientTest, ConcurrentCallsProceedAtOnceAndCancelTogether) {
  test::TempDir dir;
  CfStandin cf{CfStandin::Options{.token = std::string(kToken)}};
  cf.addZone("example.com");
  const std::string tokenFile = dir.writeFile("cf.token", std::string(kToken), 0600);
  auto client = Client::make().value();
  constexpr int kCalls = 8;
  // The stand-in holds every answer; all eight are in flight at once only
  // if no call waits for another's connection.
  cf.setFaults({.delay = std::chrono::minutes(5)});
  core::CancelSource cancel;
  std::vector<std::thread> threads;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      auto api = openAPI(cancel.token(), client, Settings{cf.baseURL(), tokenFile}).value();
      auto z = api.zoneID("example.com");
      // Threads increment the counter at the same time, hence the atomic.
      if (!z && z.error().message().find("request cancelled") != std::string::npos) ++cancelled;
    });
  }
  // Every call is in flight before the cancel, which proves each had its own connection; a call
  // waiting for another's connection would keep the count below eight.
  EXPECT_TRUE(cf.waitFor([](const test::CfStats& s) { return s.inFlight == kCalls; }));
  cancel.cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(cancelled, kCalls);
  // Eight slots were created, one per concurrent call.
  EXPECT_EQ(client->slotsCreated(), static_cast<std::size_t>(kCalls));
  EXPECT_TRUE(cf.waitFor([](const test::CfStats& s) { return s.abandoned == kCalls; }));
}


// After a burst, idle connections to the API are closed once quiet for
// their lifetime, though no further call comes to notice it; the few used
// last stay warm.
TEST(ClientTest, IdleConnectionsCloseAfterAQuietSpell) {
  test::TempDir dir;
  // Eight server threads let all eight requests be held at once.
  CfStandin cf{CfStandin::Options{.token = std::string(kToken), .threads = 8}};
  const std::string zone = cf.addZone("example.com");
  const std::string tokenFile = dir.writeFile("cf.token", std::string(kToken), 0600);
  // Idle slots are closed after 50 ms of quiet, except the two kept warm.
  auto client =
      Client::make(ClientOptions{.idleLifetime = std::chrono::milliseconds(50), .keepWarm = 2}).value();
  constexpr int kCalls = 8;
  // Held until all eight are in flight, so that each takes its own slot.
  cf.gateRecordLists(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      auto api = openAPI({}, client, Settings{cf.baseURL(), tokenFile}).value();
      EXPECT_TRUE(api.records(zone, "A", "a.example.com"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(client->slotsCreated(), static_cast<std::size_t>(kCalls));
  // Waits for the sweep (polling, with a generous limit).
  for (int i = 0; i < 1000 && client->slotsIdle() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(client->slotsIdle(), 2u);
}

// Slots take their descriptors from the budget they are given: a call
// that finds none free waits for them (and is cancelled with its call),
// gives up at its time limit with the budget's error, and idle slots are
// closed when another taker runs short.
TEST(ClientTest, SlotsTakeFromTheDescriptorBudget) {
  test::TempDir dir;
  CfStandin cf{CfStandin::Options{.token = std::string(kToken)}};
  cf.addZone("example.com");
  const std::string tokenFile = dir.writeFile("cf.token", std::string(kToken), 0600);
  // Room for two slots of five descriptors.
  auto budget = std::make_shared<core::DescriptorQuota>(10, 0, 0);
  auto client = Client::make(ClientOptions{.timeout = std::chrono::milliseconds(300), .descriptors = budget}).value();

  // An idle slot is closed when someone else needs its descriptors.
  ASSERT_TRUE(openAPI({}, client, Settings{cf.baseURL(), tokenFile}).value().zoneID("example.com"));
  EXPECT_EQ(client->slotsIdle(), 1u);
  EXPECT_EQ(budget->inUse(), 5u);
  // All ten can be taken only after the idle slot is closed and its five descriptors returned.
  ASSERT_TRUE(budget->tryTake(10));
  EXPECT_EQ(client->slotsIdle(), 0u);

  // With nothing free a call gives up at its limit, saying why.
  auto starved = openAPI({}, client, Settings{cf.baseURL(), tokenFile}).value().zoneID("example.com");
  ASSERT_FALSE(starved);
  EXPECT_TRUE(starved.error().is(core::ErrNoDescriptors)) << starved.error().message();
  EXPECT_NE(starved.error().message().find("limit of open descriptors"), std::string::npos)
      << starved.error().message();
  // The ten descriptors go back, so the next part starts with the full budget free.
  budget->give(10);

  // Two calls hold both slots; the third waits, and goes with the others
  // when the call is cancelled.
  auto slow = Client::make(ClientOptions{.descriptors = budget}).value();
  cf.setFaults({.delay = std::chrono::minutes(5)});
  core::CancelSource cancel;
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto z = openAPI(cancel.token(), slow, Settings{cf.baseURL(), tokenFile}).value().zoneID("example.com");
      if (!z && z.error().message().find("request cancelled") != std::string::npos) ++cancelled;
    });
  }
  EXPECT_TRUE(cf.waitFor([](const test::CfStats& s) { return s.inFlight == 2; }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!budget->waiting() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(budget->waiting());
  EXPECT_EQ(slow->slotsCreated(), 2u);
  cancel.cancel();
  for (auto& t : threads) t.join();
  // All three end as cancelled, including the one that never got a slot.
  EXPECT_EQ(cancelled, 3);
  EXPECT_LE(budget->inUse(), 10u);
}

// Answers each request on the first connection it accepts with the next of
// `answers`, in order, on loopback; for header forms the stand-in never
// sends.
class CannedServer {
 public:
  // Binds loopback port 0 so the kernel picks a free port, reads it back, and starts serving only
  // after the port is known.
  explicit CannedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // Wakes an accept still waiting when no request came; a read waiting
    // ends when the client, made after this server, closes its connection.
    ::shutdown(listen_, SHUT_RDWR);
    // The serving thread is joined before the listening socket is closed, so serve never touches a
    // closed descriptor.
    thread_.join();
    ::close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  // Only the first accepted connection is served. Each request is read up to its blank line, since
  // none here has a body, and bytes past it stay in `in` for the next request.
  void serve() {
    const int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    for (const auto& answer : answers_) {
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // If the client closed before a full header arrived, the remaining answers are skipped.
      if (in.find("\r\n\r\n") == std::string::npos) break;
      in.erase(0, in.find("\r\n\r\n") + 4);
      // A short write ends serving rather than leaving an answer half-sent.
      if (::write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
    }
    ::shutdown(c, SHUT_WR);
    char rest[256];
    // After half-closing, the server drains reads until the client closes, so the client sees end
    // of stream only after it has read every answer.
    while (::read(c, rest, sizeof rest) > 0) {
    }
    ::close(c);
  }

  std::vector<std::string> answers_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ClientTest, RateLimitHeadersAreTheFinalAnswersOwn) {
  CannedServer server({
      // An early answer's headers are not the answer's; a repeated
      // single header is read as its last, a repeated list as one list,
      // names in any case.
      "HTTP/1.1 103 Early Hints\r\nRetry-After: 99\r\nRatelimit: \"early\";r=0;t=99\r\n\r\n"
      "HTTP/1.1 429 Too Many Requests\r\nretry-after: 7\r\nRetry-After:  8 \r\nRatelimit: \"a\";r=5;t=1\r\n"
      "X-RateLimit-Remaining: 3\r\nRATELIMIT: \"b\";r=0;t=9\r\nRatelimit-Policy: \"a\";q=10;w=60\r\n"
      "Content-Length: 2\r\n\r\n{}",
      // The next answer on the same connection brings none of them along.
      "HTTP/1.1 200 OK\r\nX-RateLimit-Reset: 30\r\nContent-Length: 2\r\n\r\n{}",
  });
  auto client = Client::make().value();
  // send is called on the Client directly, so the 429 comes back as a response instead of becoming
  // an API error.
  auto limited = client->send(HttpRequest{.method = "GET", .url = server.url()});
  ASSERT_TRUE(limited) << limited.error().message();
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->retryAfter, "8");
  EXPECT_EQ(limited->rateLimitRemaining, "3");
  // No reset header came with the final answer, and the field stays empty.
  EXPECT_EQ(limited->rateLimitReset, "");
  EXPECT_EQ(limited->rateLimit, R"("a";r=5;t=1, "b";r=0;t=9)");
  EXPECT_EQ(limited->rateLimitPolicy, R"("a";q=10;w=60)");
  EXPECT_EQ(limited->body, "{}");

  auto ok = client->send(HttpRequest{.method = "GET", .url = server.url()});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->retryAfter, "");
  EXPECT_EQ(ok->rateLimitRemaining, "");
  // Only this answer's own header is set; nothing carries over from the 429 before it.
  EXPECT_EQ(ok->rateLimitReset, "30");
  EXPECT_EQ(ok->rateLimit, "");
  EXPECT_EQ(ok->rateLimitPolicy, "");
  // Both answers came over one connection, which the server requires since it serves only the
  // first one it accepts.
  EXPECT_EQ(client->slotsCreated(), 1u);
}

}  // namespace
}  // namespace zonewarden::dns
