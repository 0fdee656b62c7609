#include "dns/install.hpp"

#include "dns/zones.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::dns {

namespace {

constexpr std::string_view kNoArgs = R"({"type":"object","properties":{}})";

constexpr std::string_view kEnsureSchema = R"({"type":"object","properties":{
  "zone":{"type":"string"},"type":{"type":"string"},"name":{"type":"string"},"content":{"type":"string"},
  "proxied":{"type":"boolean"},"ttl":{"type":"integer"},
  "confirm":{"type":"string","description":"Digest from dry-run. Empty means dry-run."}},
  "required":["zone","type","name","content","proxied","ttl"]})";

constexpr std::string_view kEnsureDualSchema = R"({"type":"object","properties":{
  "zone":{"type":"string"},"name":{"type":"string"},"a":{"type":"string"},"aaaa":{"type":"string"},
  "aaaa_gap_reason":{"type":"string"},"proxied":{"type":"boolean"},"ttl":{"type":"integer"},
  "confirm":{"type":"string","description":"Digest from dry-run. Empty means dry-run."}},
  "required":["zone","name","a"]})";

constexpr std::string_view kSetProxiedSchema = R"({"type":"object","properties":{
  "zone":{"type":"string"},"name":{"type":"string"},"proxied":{"type":"boolean"},
  "confirm":{"type":"string","description":"Digest from dry-run. Empty means dry-run."}},
  "required":["zone","name","proxied"]})";

using WriteHandler = core::Result<boost::json::value> (*)(const mcp::RequestContext&, const Tools&,
                                                         std::string_view);

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::string_view schema;
  WriteHandler handler;
};

// The writing tools, in registration order.
constexpr ToolSpec kWriting[] = {
    {"dns.records.ensure",
     "Create or update one DNS record. Dry-run unless confirm matches this change. Refuses fleet-host proxy-on and "
     "content replace.",
     kEnsureSchema, ensureRecord},
    {"dns.records.ensure_dual",
     "Ensure A and AAAA, or A plus aaaa_gap_reason. Does not delete. Dry-run unless confirm matches this change.",
     kEnsureDualSchema, ensureDual},
    {"dns.records.set_proxied",
     "Set the proxied bit on the A record. Dry-run unless confirm matches this change. Proxy-on probes origin TLS "
     "and refuses fleet hosts.",
     kSetProxiedSchema, setProxied},
};

}  // namespace

core::Status registerTools(mcp::Registry& r, std::shared_ptr<const Tools> tools) {
  auto ok = r.RegisterCtx("dns.zones", "Zones the Cloudflare token can see.", kNoArgs,
                          [tools](const mcp::RequestContext& ctx, std::string_view) -> mcp::ToolResult {
                            return listZones(ctx, tools->client, tools->settings, tools->budget.get());
                          });
  if (ok) {
    ok = r.RegisterCtx("dns.records.list", "dns.records.list is not implemented.", kNoArgs,
                       [](const mcp::RequestContext&, std::string_view) -> mcp::ToolResult {
                         return core::fail("dns.records.list: not implemented");
                       });
  }
  // It answers from memory.
  if (ok) ok = r.MarkNonBlocking("dns.records.list");
  for (const auto& t : kWriting) {
    if (!ok) break;
    auto handler = [tools, h = t.handler](const mcp::RequestContext& ctx, std::string_view args) -> mcp::ToolResult {
      return h(ctx, *tools, args);
    };
    ok = r.RegisterCtx(t.name, t.description, t.schema, std::move(handler), mcp::Effect::Writes);
  }
  return ok;
}

namespace {

// The budget's figures, read at each scrape.
void addBudgetSource(metrics::Metrics& m, std::shared_ptr<const Budget> budget) {
  m.addSource([budget = std::move(budget)](metrics::Samples& out) {
    const BudgetStats st = budget->stats();
    out.gauge("zonewarden_cloudflare_budget_used_requests",
              "Cloudflare API requests reserved in the budget's current window.", static_cast<double>(st.used));
    out.gauge("zonewarden_cloudflare_budget_limit_requests", "Cloudflare API requests the budget allows per window.",
              static_cast<double>(st.limit));
    out.gauge("zonewarden_cloudflare_budget_blocked_seconds",
              "Seconds left of a wait the API asked for (0: none); nothing is sent meanwhile.",
              static_cast<double>(st.blockedSeconds));
    constexpr std::string_view kRefusals = "zonewarden_cloudflare_budget_refusals_total";
    constexpr std::string_view kHelp = "Tool calls the request budget refused, by cause.";
    out.counter(kRefusals, kHelp, static_cast<double>(st.refusedBudget), {{"cause", "window"}});
    out.counter(kRefusals, kHelp, static_cast<double>(st.refusedAgent), {{"cause", "agent_share"}});
    out.counter(kRefusals, kHelp, static_cast<double>(st.refusedAPI), {{"cause", "api_rate_limit"}});
  });
}

}  // namespace

core::Status installWith(mcp::Server* server, const std::string& configPath, const ClientOptions& options,
                         std::shared_ptr<const ProbeSeam> probe, std::function<Budget::Clock::time_point()> clock) {
  if (server == nullptr || !server->Tools) return core::fail("dns: server is not initialized");
  auto settings = readSettings(configPath);
  if (!settings) return core::fail(settings.error());
  ClientOptions counted = options;
  counted.metrics = server->Metrics;
  auto client = Client::make(counted);
  if (!client) return core::fail(client.error());
  auto budget = std::make_shared<Budget>(settings->Budget, clock ? std::move(clock) : Budget::Clock::now);
  if (server->Metrics) addBudgetSource(*server->Metrics, budget);
  auto tools = std::make_shared<const Tools>(
      Tools{std::move(*settings), std::move(*client), std::move(probe), std::move(budget)});
  return registerTools(*server->Tools, std::move(tools));
}

core::Status Install(mcp::Server* server, const std::string& configPath) {
  return installWith(server, configPath, ClientOptions{});
}

}  // namespace zonewarden::dns
