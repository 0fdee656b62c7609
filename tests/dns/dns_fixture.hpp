// The DNS tools installed on a real MCP server on loopback, talking to the
// Cloudflare API stand-in; agents of every tier; calls answered as the
// agent reads them. Header-only: only the DNS tests use it.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audit/trail.hpp"
#include "core/crypto.hpp"
#include "dns/install.hpp"
#include "metrics/metrics.hpp"
#include "support/cf_standin.hpp"
#include "support/mcp_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server.hpp"

namespace zonewarden::test {

// Agents' bearer tokens; each maps to the identity named in the comment.
inline constexpr std::string_view kReadAgent = "tok-read";    // read:rita
inline constexpr std::string_view kWriteAgent = "tok-write";  // write:wes
inline constexpr std::string_view kAdminAgent = "tok-admin";  // admin:ada
inline constexpr std::string_view kBareWrite = "tok-bare";    // "write", no slug

// The public-looking origin address that the probe seam's loopback server
// holds a certificate for.
inline constexpr std::string_view kOrigin = "203.0.113.9";

// The Cloudflare token; no answer or log line may ever show it.
inline constexpr std::string_view kCfToken = "cf-Secret-0123456789abcdef";

// A clock that moves only when told.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::function<dns::RequestBudget::Clock::time_point()> fn() const {
    return [ms = ms] { return dns::RequestBudget::Clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

struct ToolAnswer {
  bool isError = false;
  std::string text;  // the content item's text
  // The text parsed: the result value, or {"error": message}.
  boost::json::value json;
  std::string error() const {
    return json.is_object() && json.as_object().contains("error") ? std::string(json.at("error").as_string()) : "";
  }
};

class DnsService {
  // Declared first, so that they outlive the server that reads them.
  mutable std::mutex agentsMu_;
  std::map<std::string, std::string, std::less<>> agents_ = {{std::string(kReadAgent), "read:rita"},
                                                             {std::string(kWriteAgent), "write:wes"},
                                                             {std::string(kAdminAgent), "admin:ada"},
                                                             {std::string(kBareWrite), "write"},
                                                             {std::string(RunningMcp::kToken), "admin:tester"}};
  std::map<std::string, int> admissions_;
  std::atomic<std::uint64_t> generation_{1};

 public:
  struct Options {
    bool tls = false;
    bool cloudflareSection = true;
    std::string apiBase;  // empty: the stand-in's base URL
    int apiThreads = 1;   // the stand-in's
    // A loopback TLS origin whose certificate names kOrigin, and a probe
    // seam that sends every probe of the tools to it.
    bool origin = false;
    // The "budget" member of the "cloudflare" section (JSON), if any, and
    // the budget's clock (the real one when empty).
    std::string budget;
    std::function<dns::RequestBudget::Clock::time_point()> clock;
    // More members of the "cloudflare" section (JSON, after a comma).
    std::string cloudflare;
    std::int64_t apiRateLimit = 1200;  // what the stand-in's rate-limit headers tell of
    std::chrono::seconds apiRateWindow{300};
    bool apiLegacyHeaders = false;  // the stand-in sends X-RateLimit-* instead
    std::string apiMorePolicy;      // more "Ratelimit-Policy" items
    std::chrono::milliseconds callDeadline{30000};
    bool metrics = false;  // the server counts into `metrics`
    bool audit = false;    // the server records every tool call in dir/trail
    // Runs on the server before the tools are installed (agents, scopes,
    // a trail of the test's own).
    std::function<void(mcp::Server&)> configure;
  };

  DnsService() : DnsService(Options{}) {}
  explicit DnsService(Options o) {
    if (o.tls || o.origin) ca = std::make_unique<TestCa>(dir.path(), "cf");
    std::shared_ptr<dns::ProbeSeam> seam;
    if (o.origin) {
      origin = std::make_unique<TlsServer>(ca->issueServer("origin", {"IP:" + std::string(kOrigin)}));
      seam = std::make_shared<dns::ProbeSeam>();
      seam->dialHost = "127.0.0.1";
      seam->dialPort = origin->port();
      seam->caFile = ca->caFile();
      seam->onDial = [this](std::string_view target) {
        std::lock_guard lock(mu_);
        dialled_.emplace_back(target);
      };
    }
    CfStandin::Options so;
    so.token = std::string(kCfToken);
    so.threads = o.apiThreads;
    so.rateLimit = o.apiRateLimit;
    so.rateWindow = o.apiRateWindow;
    so.legacyRateLimitHeaders = o.apiLegacyHeaders;
    so.morePolicy = o.apiMorePolicy;
    if (o.tls) {
      so.certFile = ca->server().cert;
      so.keyFile = ca->server().key;
    }
    api = std::make_unique<CfStandin>(so);
    tokenPath = dir.writeFile("cf.token", std::string(kCfToken) + "\n", 0600);
    std::string cfg = R"({"listen":{"mcp_http":"127.0.0.1:0"}})";
    if (o.cloudflareSection) {
      cfg = R"({"cloudflare":{"api_base":")" + (o.apiBase.empty() ? api->baseURL() : o.apiBase) +
            R"(","token_file":")" + tokenPath + "\"" + (o.budget.empty() ? "" : ",\"budget\":" + o.budget) +
            (o.cloudflare.empty() ? "" : "," + o.cloudflare) + "}}";
    }
    configPath = dir.writeFile("config.json", cfg, 0600);
    dns::ClientOptions copts;
    copts.callDeadline = o.callDeadline;
    if (ca && o.tls) copts.caFile = ca->caFile();
    mcp = std::make_unique<RunningMcp>([&](mcp::Server& s) {
      // The agents as a set that a reload can change: revoke() takes a
      // token away and moves the set to its next generation.
      s.IdentifyAgent = [this](std::string_view token) -> std::optional<std::string> {
        std::lock_guard lock(agentsMu_);
        ++admissions_[std::string(token)];
        auto it = agents_.find(token);
        if (it == agents_.end()) return std::nullopt;
        return it->second;
      };
      s.TokenGeneration = [this] { return generation_.load(); };
      s.IdentifyDigest = [this](const core::crypto::Digest& d) -> std::optional<std::string> {
        std::lock_guard lock(agentsMu_);
        for (const auto& [token, who] : agents_) {
          if (core::crypto::sha256(token) == d) return who;
        }
        return std::nullopt;
      };
      if (o.metrics) s.Metrics = metrics = std::make_shared<metrics::Metrics>();
      if (o.audit) {
        auto trail = audit::OpenTrail(dir.path("trail"), std::string(32, 'k'));
        ASSERT_TRUE(trail) << trail.error().message();
        s.Audit = *trail;
      }
      if (o.configure) o.configure(s);
      auto st = dns::installWith(&s, configPath, copts, seam, o.clock, &reads);
      ASSERT_TRUE(st) << st.error().message();
      if (metrics) {
        std::vector<std::string> names;
        for (const auto& t : s.Tools->List()) names.push_back(t.Name);
        metrics->tools().bind(names);
      }
    });
  }

  // A session per agent, made on first use.
  std::string session(std::string_view agent) {
    std::lock_guard lock(mu_);
    auto& sid = sessions_[std::string(agent)];
    if (sid.empty()) {
      auto r = mcp->call("POST", "/mcp", {{"Authorization", "Bearer " + std::string(agent)}},
                         R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
      EXPECT_EQ(r.status, 200) << r.body;
      sid = r.header("Mcp-Session-Id");
    }
    return sid;
  }

  static std::string callBody(std::string_view tool, std::string_view args) {
    return R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + std::string(tool) +
           R"(","arguments":)" + std::string(args) + "}}";
  }

  // A JSON-RPC message as `agent`; the whole HTTP answer.
  HttpResponse rpc(std::string_view agent, std::string_view body) {
    const std::string sid = session(agent);
    auto r = mcp->call("POST", "/mcp", {{"Authorization", "Bearer " + std::string(agent)}, {"Mcp-Session-Id", sid}},
                       body);
    EXPECT_EQ(r.status, 200) << r.body;
    std::lock_guard lock(mu_);
    answers_ += r.body;
    return r;
  }

  ToolAnswer call(std::string_view agent, std::string_view tool, std::string_view args = "{}") {
    auto r = rpc(agent, callBody(tool, args));
    ToolAnswer a;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("result")) {
      ADD_FAILURE() << "not a tool result: " << r.body;
      return a;
    }
    const auto& res = v.at("result").as_object();
    a.isError = res.contains("isError") && res.at("isError").as_bool();
    a.text = res.at("content").at(0).at("text").as_string();
    a.json = boost::json::parse(a.text);
    return a;
  }

  // Takes the agent's token away, as a reload that finds its file gone.
  void revoke(std::string_view token) {
    std::lock_guard lock(agentsMu_);
    agents_.erase(agents_.find(token));
    ++generation_;
  }
  // Gives the token back (a new generation again).
  void restore(std::string_view token, std::string identity) {
    std::lock_guard lock(agentsMu_);
    agents_.insert_or_assign(std::string(token), std::move(identity));
    ++generation_;
  }
  // How many requests presented the token to admission.
  int admissions(std::string_view token) const {
    std::lock_guard lock(agentsMu_);
    auto it = admissions_.find(std::string(token));
    return it == admissions_.end() ? 0 : it->second;
  }

  // Every answer body received so far, for secret checks.
  const std::string& answers() const { return answers_; }

  // The "host:port" targets the tools' probes would have dialled.
  std::vector<std::string> dialled() const {
    std::lock_guard lock(mu_);
    return dialled_;
  }

  TempDir dir;
  std::unique_ptr<TestCa> ca;
  std::unique_ptr<CfStandin> api;
  std::unique_ptr<TlsServer> origin;
  std::string tokenPath;
  std::string configPath;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<dns::Reads> reads;
  std::unique_ptr<RunningMcp> mcp;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> sessions_;
  std::string answers_;
  std::vector<std::string> dialled_;
};

// The service with one zone, example.com, on the stand-in: its records
// added as the API would hold them, the requests the stand-in saw, and the
// lines of the audit trail (with Options::audit).
class ZoneTest : public ::testing::Test {
 protected:
  explicit ZoneTest(DnsService::Options o = {}) : svc(std::move(o)) {}

  DnsService svc;
  std::string zone = svc.api->addZone("example.com");

  // `more`: the record's other members as JSON ("priority", "comment", ...).
  std::string rec(std::string type, std::string name, std::string content, std::string more = "",
                  std::int64_t ttl = 300) {
    return svc.api->addRecord(zone, {"", std::move(type), std::move(name), std::move(content), false, ttl,
                                     std::move(more)});
  }

  // The requests since the last look, as "METHOD target", with " body"
  // when one was sent.
  std::vector<std::string> requests() {
    auto all = svc.api->seen();
    std::vector<std::string> out;
    for (std::size_t i = mark_; i < all.size(); ++i) {
      out.push_back(all[i].method + " " + all[i].target + (all[i].body.empty() ? "" : " " + all[i].body));
    }
    mark_ = all.size();
    return out;
  }

  // A write tool's call as the write agent: `args` is the object's text,
  // and a non-empty `confirm` joins it as its last member.
  ToolAnswer write(std::string_view tool, std::string args, std::string_view confirm = "") {
    if (!confirm.empty()) {
      args.pop_back();
      if (args.size() > 1) args += ',';
      args += "\"confirm\":" + boost::json::serialize(boost::json::string_view(confirm)) + "}";
    }
    return svc.call(kWriteAgent, tool, args);
  }

  std::vector<std::string> trailLines() const {
    std::istringstream in(svc.dir.read("trail"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  std::size_t mark_ = 0;
};

// A ZoneTest fixture whose service records every tool call in the trail.
template <class Fixture>
class Audited : public Fixture {
 protected:
  Audited() : Fixture(DnsService::Options{.audit = true}) {}
};

}  // namespace zonewarden::test
