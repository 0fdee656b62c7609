/*
 * Tests how MCP tool calls are audited, end to end. They cover argSummary, which keeps either
 * sorted key names or redacted values as a call's "after" member, together with a digest of the
 * raw bytes. They also cover isSensitive's word rules, and the order in which actorOfCtx picks who
 * acted. The AuditedDispatch fixture registers raw tools on a server, sends JSON-RPC tools/call
 * bodies through decodeRequest, dispatch and encodeResponse, and parses the trail back one line
 * per entry. Each test sets s->Audit before calling; with no sink nothing is written. The last
 * test drives concurrent HTTP clients and checks that the trail verifies as one intact chain.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_support.hpp"
#include "audit/sink.hpp"
#include "audit/verify.hpp"
#include "core/json.hpp"
#include "mcp/audit_call.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/server.hpp"
#include "metrics/metrics.hpp"
#include "support/mcp_fixture.hpp"
#include "support/raw_tool.hpp"
#include "support/tempdir.hpp"

namespace zonewarden::mcp {
namespace {

namespace bj = boost::json;
namespace json = core::json;

using audit::test::sinkAt;

// The "after" member as an entry writes it, without "argsDigest".
std::string summaryJSON(std::string_view tool, std::string_view args, const std::vector<std::string>& listed = {}) {
  // A fresh temporary sink per call, so the digest is checked against that same sink's Digest.
  test::TempDir dir;
  auto sink = sinkAt(dir.path("t"));
  auto s = argSummary(*sink, tool, args, listed);
  // "none" marks that argSummary gave no summary at all, as for an empty argument string.
  if (!s) return "none";
  EXPECT_EQ(s->at("argsDigest").as_string(), sink->Digest(args));
  // The digest is checked and then dropped, so each case compares only the rest of the summary.
  s->erase("argsDigest");
  audit::Entry e;
  e.After = std::move(*s);
  // Encoding a whole entry makes the expected text follow the encoder's key order and number
  // format. An object emptied by dropping the digest is expected to leave no "after" member, which
  // is reported here as "{}".
  std::string line = *audit::encode(e);
  if (line.find("\"after\":") == std::string::npos) return "{}";
  // 8 is the length of "after": with its quotes and colon. The slice relies on "legalHold"
  // following "after" in the encoded line.
  auto from = line.find("\"after\":") + 8, to = line.rfind(",\"legalHold\"");
  return line.substr(from, to - from);
}

TEST(ArgSummary, ToolsNotListedKeepOnlyKeyNames) {
  std::string seventy = "{";
  // The names run from k100 to k169, all three digits, so sorting keeps numeric order. The first
  // 64 names are then k100 to k163, and 70 - 64 = 6 are counted as omitted.
  for (int i = 0; i < 70; ++i) seventy += (i ? ",\"k" : "\"k") + std::to_string(100 + i) + "\":" + std::to_string(i);
  seventy += "}";
  std::string longKey(200, 'n');
  struct Case {
    std::string_view name;
    std::string args, want;
  };
  const std::vector<Case> cases{
      {"no arguments", "", "none"},
      {"names sorted, no values", R"({"zone":"example.com","name":"www","content":"192.0.2.1"})",
       R"({"argumentKeys":["content","name","zone"]})"},
      {"a repeated key is one name", R"({"b":1,"a":2,"b":3})", R"({"argumentKeys":["a","b"]})"},
      {"70 members: the first 64, and the count of the rest", seventy, [] {
         std::string w = R"({"argumentKeys":[)";
         for (int i = 0; i < 64; ++i) w += (i ? ",\"k" : "\"k") + std::to_string(100 + i) + "\"";
         return w + R"(],"argumentKeysOmitted":6})";
       }()},
      {"a 200-byte name is cut to 128 and ...", "{\"" + longKey + "\":1}",
       R"({"argumentKeys":[")" + std::string(128, 'n') + R"(..."]})"},
      {"null has no names", "null", R"({"argumentKeys":[]})"},
      {"a list: the digest only", R"([{"password":"x"}])", "{}"},
      {"not JSON: the digest only", "{oops", "{}"},
  };
  // No tool is listed here, so every case may keep names but never values.
  for (const auto& c : cases) EXPECT_EQ(summaryJSON("dns.records.ensure", c.args), c.want) << c.name;
}

TEST(ArgSummary, ListedToolsKeepRedactedValues) {
  const std::vector<std::string> listed{"dns.records.ensure"};
  const std::string args =
      R"({"password":"p","X-Api-Key":"k","apiKey":"k","client_secret":{"a":1},"accessToken":["t"],"Private-Key":"pk",)"
      R"("tokens_used":3,"name":"www","ttl":300,"big":9007199254740993,)"
      R"("records":[{"content":"192.0.2.1","auth":{"PASSPHRASE":"x","Credential_id":7}}]})";
  // Keys come out sorted. A sensitive key's value is replaced whole, even when it is an object or
  // an array, and this holds at any depth. "tokens_used" is redacted although token is only part
  // of its first word. 9007199254740993 is 2^53+1, which a double cannot hold, so it is recorded
  // as 9007199254740992.
  EXPECT_EQ(summaryJSON("dns.records.ensure", args, listed),
            R"({"arguments":{"Private-Key":"[redacted]","X-Api-Key":"[redacted]","accessToken":"[redacted]",)"
            R"("apiKey":"[redacted]","big":9007199254740992,"client_secret":"[redacted]","name":"www",)"
            R"("password":"[redacted]","records":[{"auth":{"Credential_id":"[redacted]","PASSPHRASE":"[redacted]"},)"
            R"("content":"192.0.2.1"}],"tokens_used":"[redacted]","ttl":300}})");
  // Listing is exact and case-sensitive.
  EXPECT_EQ(summaryJSON("DNS.records.ensure", R"({"password":"p"})", listed), R"({"argumentKeys":["password"]})");
  // Under listing, text that is not JSON still leaves only the digest.
  EXPECT_EQ(summaryJSON("dns.records.ensure", "{oops", listed), "{}");

  // At most 65,536 bytes are decoded.
  auto padded = [](std::size_t n) {
    // padded(n) is exactly n bytes: this prefix, then n minus the prefix minus 2 bytes of x, then
    // the two closing bytes.
    std::string s = R"({"token":"t","pad":")";
    return s + std::string(n - s.size() - 2, 'x') + "\"}";
  };
  std::string exact = summaryJSON("dns.records.ensure", padded(65536), listed);
  // At exactly 65,536 bytes the value is still decoded; "pad" sorts before "token".
  EXPECT_EQ(exact.rfind(R"({"arguments":{"pad":"xxx)", 0), 0u);
  EXPECT_NE(exact.find(R"("token":"[redacted]")"), std::string::npos);
  // One byte over the limit, only the size is recorded.
  EXPECT_EQ(summaryJSON("dns.records.ensure", padded(65537), listed),
            R"({"argumentsOmitted":"65537 bytes, over the 65536 limit"})");
}

TEST(ArgSummary, DigestIsTheSinksOverTheRawBytes) {
  test::TempDir dir;
  auto sink = sinkAt(dir.path("t"));
  auto a = argSummary(*sink, "x", R"({"a": 1})", {});
  auto b = argSummary(*sink, "x", R"({"a":1})", {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->at("argsDigest").as_string().size(), 64u);
  // A SHA-256 hex digest is 64 characters. The two inputs differ only in a space, so equal digests
  // would mean the text had been re-encoded.
  EXPECT_NE(a->at("argsDigest"), b->at("argsDigest"));  // bytes as received, not re-encoded
}

TEST(IsSensitive, Words) {
  for (std::string_view k : {"password", "PASSWD", "my-secret", "x_token_y", "Credentials", "passphrase", "Private-Key",
                             "private_key", "API-KEY", "api_key", "accessToken", "to\u212Aen", "PR\u0130VATEKEY", "tok-en_"}) {
    EXPECT_TRUE(isSensitive(k)) << k;
  }
  for (std::string_view k : {"name", "ttl", "zone", "pass", "private key", "api.key", "tok_en"}) {
    EXPECT_FALSE(isSensitive(k)) << k;
  }
  // Whole words only: parts of a word name other things.
  for (std::string_view k : {"Authorization", "proxy-authorization", "X-Session-Id", "sessionId", "HTTPCookie",
                             "set_cookie", "Cookie2", "bearer", "BEARER", "coo\u212Aie", "session.key"}) {
    EXPECT_TRUE(isSensitive(k)) << k;
  }
  // Longer or plural forms of those words are not matches.
  for (std::string_view k : {"author", "authorized", "possession", "sessions", "cookies", "bearers", "Sessional"}) {
    EXPECT_FALSE(isSensitive(k)) << k;
  }
}

TEST(ActorOfCtx, FirstMatchWins) {
  // The peer's third field is what the certificate case reports as the key id.
  Peer peer{"agent-1", "1", std::string(64, 'f'), "CA", {}};
  Caller withID{"quorvane_abc", "0123456789ab", "192.0.2.7"};
  Caller withFP{"", "0123456789ab", "192.0.2.7"};
  Caller bare{"", "", "192.0.2.7"};
  RequestContext named;
  named.identity = "admin:alice";
  RequestContext none;
  struct Case {
    std::string_view name;
    const RequestContext& ctx;
    const Peer* peer;
    const Caller* caller;
    std::string apiKeyID, serviceName;
  };
  const std::vector<Case> cases{
      {"identity", named, &peer, &withID, "admin:alice", "agent"},
      {"certificate", none, &peer, &withID, std::string(64, 'f'), "agent-1"},
      {"token id", none, nullptr, &withID, "quorvane_abc", "bearer-token"},
      {"token fingerprint", none, nullptr, &withFP, "fp:0123456789ab", "bearer-token"},
      {"caller without token traces", none, nullptr, &bare, "", "unidentified"},
      {"nothing", none, nullptr, nullptr, "", "unidentified"},
  };
  // The order is identity, then certificate, then token id, then "fp:" plus the token fingerprint,
  // then nothing. SourceIP stays empty here, so the sourceIp seen in trail entries is filled in
  // elsewhere.
  for (const auto& c : cases) {
    auto a = actorOfCtx(c.ctx, c.peer, c.caller);
    EXPECT_EQ(a.APIKeyID, c.apiKeyID) << c.name;
    EXPECT_EQ(a.ServiceName, c.serviceName) << c.name;
    EXPECT_EQ(a.SourceIP, "") << c.name;
    EXPECT_EQ(a.UserID + a.UserAgent, "") << c.name;
  }
}

// A server with three tools and a trail in a temporary directory.
class AuditedDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Addr becomes each entry's "where".
    s->Addr = "127.0.0.1:8787";
    auto& r = *s->Tools;
    ASSERT_TRUE(test::addRawTool(r, "ok", "", [](std::string_view) -> ToolResult { return bj::value{{"ok", true}}; }));
    ASSERT_TRUE(test::addRawTool(r, "fail", "", [](std::string_view) -> ToolResult { return core::fail("zone <x> is locked"); }));
    ASSERT_TRUE(test::addRawTool(r, "fail2", "", [](std::string_view) -> ToolResult { return core::fail("secret detail"); }));
    // Fails with its whole arguments as the reason.
    ASSERT_TRUE(test::addRawTool(r, "echo", "", [](std::string_view a) -> ToolResult { return core::fail(std::string(a)); }));
    ASSERT_TRUE(test::addRawTool(r, "nan", "", [](std::string_view) -> ToolResult { return bj::value(std::nan("")); }));
    ASSERT_TRUE(test::addRawTool(r, "write", "", [this](const RequestContext&, std::string_view) -> ToolResult {
          ++writes;
          return bj::value{{"wrote", true}};
        },
        {.effect = Effect::Writes}));
    // "ghost" is listed but never registered, to test an unknown tool that is listed.
    s->AuditArgumentsFor = {"fail", "ghost", "echo"};
    ctx.identity = "admin:alice";
    // The identity becomes the actor, and the caller gives the entry its sourceIp.
    ctx.caller = Caller{"", "0123456789ab", "192.0.2.7"};
  }
  std::string call(std::string_view name, std::string_view argsMember = "") {
    // An empty argsMember leaves out "arguments", which is expected to produce no "after" member.
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(name) +
                       "\"" + (argsMember.empty() ? "" : ",\"arguments\":" + std::string(argsMember)) + "}}";
    auto req = decodeRequest(body);
    EXPECT_TRUE(req);
    return encodeResponse(s->dispatcher().dispatch(ctx, "2025-06-18", *req));
  }
  std::vector<bj::object> entries() {
    std::vector<bj::object> out;
    // Each trail line is parsed on its own, as one JSON object.
    for (const auto& line : audit::test::lines(dir.read("trail"))) out.push_back(json::parse(line)->as_object());
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<Server> s = NewServer("127.0.0.1:0", "", nullptr, nullptr);
  RequestContext ctx;
  int writes = 0;
};

// Seven calls plus the two malformed params below must leave nine entries.
TEST_F(AuditedDispatch, OneEntryPerCallWithOutcomeAndReason) {
  s->Audit = sinkAt(dir.path("trail"));
  call("ok", R"({"zone":"example.com"})");
  call("ok");
  call("fail", "{}");
  call("fail2", "{}");
  call("ghost");
  call("nope");
  call("");  // "name required", and still in the trail
  // Params whose name is not a string, or that are not an object.
  for (std::string_view params : {R"({"name":7})", R"([1])"}) {
    // The request points into its body, which must outlive it.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + std::string(params) + "}";
    // The body is declared inside the loop before req, so it lives as long as the request that
    // points into it.
    auto req = decodeRequest(body);
    ASSERT_TRUE(req);
    EXPECT_NE(encodeResponse(s->dispatcher().dispatch(ctx, "2025-06-18", *req)).find("name required"),
              std::string::npos);
  }
  auto es = entries();
  ASSERT_EQ(es.size(), 9u);
  struct Want {
    std::string_view tool, result, why;
    bool after;
  };
  // Only a listed tool keeps its own reason. A listed unknown tool says "unknown tool", and
  // unlisted ones get kWhyNotListed. "after" appears only where arguments were sent.
  const Want want[] = {
      {"ok", "success", "", true},  {"ok", "success", "", false},
      {"fail", "failure", "zone <x> is locked", true},  // listed: the handler's text
      {"fail2", "failure", kWhyNotListed, true},         // not listed: the fixed text
      {"ghost", "denied", "unknown tool", false},        // unknown and listed
      {"nope", "denied", kWhyNotListed, false},
      {"", "denied", kWhyNotListed, false},  // the malformed three
      {"", "denied", kWhyNotListed, false},
      {"", "denied", kWhyNotListed, false},
  };
  for (std::size_t i = 0; i < es.size(); ++i) {
    const auto& e = es[i];
    EXPECT_EQ(e.at("action").as_string(), want[i].tool) << i;
    EXPECT_EQ(e.at("target"), (bj::object{{"kind", "tool"}, {"id", bj::string_view(want[i].tool)}})) << i;
    EXPECT_EQ(e.at("result").as_string(), want[i].result) << i;
    EXPECT_EQ(e.contains("why") ? std::string_view(e.at("why").as_string()) : "", want[i].why) << i;
    EXPECT_EQ(e.contains("after"), want[i].after) << i;
    EXPECT_EQ(e.at("where").as_string(), "127.0.0.1:8787") << i;
    EXPECT_EQ(e.at("actor"),
              (bj::object{{"apiKeyId", "admin:alice"}, {"serviceName", "agent"}, {"sourceIp", "192.0.2.7"}}))
        << i;
  }
  EXPECT_EQ(es[0].at("after").at("argumentKeys"), bj::array{"zone"});
}

// A member named twice, or in two letter cases, is recorded as the tool
// reads it: the later one, under the field's lower-case name; a member
// alone keeps its name.
TEST_F(AuditedDispatch, TheEntryRecordsTheArgumentsTheToolUsed) {
  s->Audit = sinkAt(dir.path("trail"));
  // "echo" is listed, so its values are kept: the later duplicate wins, and case variants fold
  // into the lower-case name, nested objects included.
  call("echo", R"({"content":"a","CONTENT":"b","ttl":1,"ttl":2,"nested":{"Name":"x","name":"y"}})");
  // "ok" is not listed: "Zone" stands alone and keeps its case, while the two spellings of content
  // fold into one. "Zone" sorts first because upper-case letters come before lower-case ones byte
  // by byte.
  call("ok", R"({"content":"a","CONTENT":"b","Zone":1})");
  auto es = entries();
  ASSERT_EQ(es.size(), 2u);
  const auto& args = es[0].at("after").at("arguments").as_object();
  EXPECT_EQ(args.size(), 3u);
  EXPECT_EQ(args.at("content"), "b");
  EXPECT_EQ(args.at("ttl").to_number<double>(), 2.0);
  EXPECT_EQ(args.at("nested"), (bj::object{{"name", "y"}}));
  EXPECT_EQ(es[1].at("after").at("argumentKeys"), (bj::array{"Zone", "content"}));
}

TEST_F(AuditedDispatch, FailingTrailNeverChangesTheAnswer) {
  // Writes to /dev/full fail with no space, so every entry fails while the answer stays the same.
  s->Audit = sinkAt("/dev/full");
  test::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("ok", "{}"), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})");
  }
  auto lines = log.lines();
  // One log line per failed entry.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("mcp: AUDIT WRITE FAILED for ok: audit: trail may be truncated after a failed write: write "
                     "/dev/full: "),
              std::string::npos)
        << l;
  }
}

TEST_F(AuditedDispatch, MetricsCountEntriesAndFailures) {
  s->Metrics = std::make_shared<metrics::Metrics>();
  s->Audit = sinkAt(dir.path("trail"));
  call("ok", "{}");
  call("nope");
  s->Audit = sinkAt("/dev/full");
  test::LogCapture log;
  call("ok", "{}");
  const std::string text = s->Metrics->render();
  // Two entries were written before the switch to /dev/full; the failed one counts only as a
  // failure.
  for (std::string_view line : {"zonewarden_audit_entries_total 2\n", "zonewarden_audit_failures_total 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

// Every call leaves its line, however large what it sent: the free text
// is cut, and the cut says how much.
TEST_F(AuditedDispatch, OversizedCallsLeaveACutLine) {
  s->Audit = sinkAt(dir.path("trail"));
  const std::string lt(300000, '<');
  // The arguments are 9 + 300,000 + 2 = 300,011 bytes. Each '<' escapes to six bytes in JSON, so
  // the cut must bound the line.
  call("echo", R"({"zone":")" + lt + R"("})");  // listed: the reason, escaped six-fold
  // 20,000 bytes are under the decode limit, so the value itself is kept but cut.
  call("echo", R"({"zone":")" + lt.substr(0, 20000) + R"("})");  // and a recorded value
  call(std::string(500000, 'x'));                 // an unknown tool's name, stored twice
  auto es = entries();
  ASSERT_EQ(es.size(), 3u);
  const std::string why(es[0].at("why").as_string());
  // The cut counts raw bytes: 300,011 minus the kMaxReasonBytes kept leaves 283,627, and 9 of the
  // kept bytes are the prefix.
  EXPECT_EQ(why, R"({"zone":")" + std::string(kMaxReasonBytes - 9, '<') + "\u2026[cut 283,627 bytes]");
  EXPECT_EQ(es[0].at("after").at("argumentsOmitted").as_string(), "300011 bytes, over the 65536 limit");
  EXPECT_EQ(es[1].at("after").at("arguments").at("zone").as_string(),
            std::string(kMaxArgumentValueBytes, '<') + "\u2026[cut 3,616 bytes]");
  // 500,000 minus kMaxToolNameBytes leaves 498,976; the same cut name fills both action and target
  // id.
  const std::string cut = std::string(kMaxToolNameBytes, 'x') + "\u2026[cut 498,976 bytes]";
  EXPECT_EQ(es[2].at("action").as_string(), cut);
  EXPECT_EQ(es[2].at("target").at("id").as_string(), cut);
  // Even after escaping, no line nears the size of the raw input.
  for (const auto& line : audit::test::lines(dir.read("trail"))) EXPECT_LT(line.size(), 200000u);
}

// What is recorded is what the caller was told.
TEST_F(AuditedDispatch, UnencodableResultIsAFailureAndHiddenReasonsAreLogged) {
  s->Audit = sinkAt(dir.path("trail"));
  test::LogCapture log;
  // NaN cannot be encoded, so the caller is told of an error and the entry must say failure too.
  EXPECT_NE(call("nan").find(R"("isError":true)"), std::string::npos);
  call("fail2", "{}");
  auto es = entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].at("result").as_string(), "failure");
  // "nan" is not listed, so the entry keeps the fixed text, while the real reason goes to the log
  // under the entry's id.
  EXPECT_EQ(es[0].at("why").as_string(), kWhyNotListed);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("mcp: nan failure (audit entry " + std::string(es[0].at("id").as_string()) +
                          "): tool nan returned a value that cannot be encoded: json: unsupported value: NaN"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("mcp: fail2 failure (audit entry " + std::string(es[1].at("id").as_string()) +
                          "): secret detail"),
            std::string::npos)
      << lines[1];
  // A hidden reason reaches only the log, never the trail.
  EXPECT_EQ(dir.read("trail").find("secret detail"), std::string::npos);
}

TEST_F(AuditedDispatch, FailedTrailRefusesWritingToolsWhenSoSet) {
  const std::string refused = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":)"
                              R"(\"audit trail unavailable; writes are refused\"}"}],"isError":true}})";
  // Both settings start from a fresh failing sink and a reset counter.
  for (bool refuse : {false, true}) {
    writes = 0;
    s->Audit = sinkAt("/dev/full");
    s->AuditRefusesWrites = refuse;
    test::LogCapture log;
    // The entry is written after the tool has run, so the first write succeeds and only then marks
    // the trail failed.
    EXPECT_NE(call("write", "{}").find("wrote"), std::string::npos);  // the trail fails only on this call's entry
    ASSERT_TRUE(s->Audit->Failed());
    std::string second = call("write", "{}");
    // When refusal is on, the second handler never runs, so writes stays at 1.
    EXPECT_EQ(writes, refuse ? 1 : 2);
    if (refuse) {
      EXPECT_EQ(second, refused);
    } else {
      EXPECT_NE(second.find("wrote"), std::string::npos);
    }
    EXPECT_NE(call("ok", "{}").find(R"({\"ok\":true})"), std::string::npos);  // reading tools go on
  }
}

TEST_F(AuditedDispatch, WithoutASinkNothingIsLogged) {
  test::LogCapture log;
  call("ok", "{}");
  call("nope");
  EXPECT_TRUE(log.lines().empty());
  // The call names an unknown tool, and dispatchMayBlock is expected to be false for it here, with
  // no sink set.
  EXPECT_FALSE(s->dispatcher().dispatchMayBlock(*decodeRequest(R"({"method":"tools/call","params":{"name":"nope"}})")));
}

TEST(AuditOverHTTP, ConcurrentCallsMakeAnIntactChain) {
  test::TempDir dir;
  test::RunningMcp mcp([&](Server& s) {
    s.Audit = sinkAt(dir.path("trail"));
    ASSERT_TRUE(test::addRawTool(
        *s.Tools, "ping", "", [](std::string_view) -> ToolResult { return bj::value{{"ok", true}}; },
        {.mayWait = false}));
  });
  constexpr int kClients = 8, kCalls = 25;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Each client has its own session and connection, so entries from eight threads interleave
      // in one trail.
      const std::string sid = mcp.initialize();
      auto conn = mcp.dial();
      if (!conn) return;
      for (int i = 0; i < kCalls; ++i) {
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping","arguments":{"c":)" +
                           std::to_string(c) + "}}}";
        if (!conn->send("POST", "/mcp", {{"Mcp-Session-Id", sid}}, body)) return;
        auto r = conn->readResponse();
        if (r && r->status == 200 && r->body.find(R"({\"ok\":true})") != std::string::npos) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kClients * kCalls);
  core::fs::Fd fd(::open(dir.path("trail").c_str(), O_RDONLY));
  // Verify reads the trail back and checks it as one chain, returning its entry count and any
  // reason it fails.
  auto v = audit::Verify(fd.get());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok()) << v->why;
  EXPECT_EQ(v->entries, static_cast<std::uint64_t>(kClients * kCalls));
  auto text = dir.read("trail");
  // One line per call: 8 × 25 = 200, with none lost or merged.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kClients * kCalls);
  // Over HTTP the source address comes from the connection.
  EXPECT_NE(text.find(R"("sourceIp":"127.0.0.1")"), std::string::npos);
}

}  // namespace
}  // namespace zonewarden::mcp
