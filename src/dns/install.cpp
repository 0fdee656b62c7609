#include "dns/install.hpp"

#include "dns/gate.hpp"
#include "dns/scope.hpp"
#include "dns/zones.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::dns {

namespace {

using mcp::Declaration;
using mcp::NoArguments;

// The tools as declared: each one's fields, gate, effect and whether it may
// wait, in one place.
const Declaration<NoArguments> kZones{"dns.zones",
                                      "Zones the Cloudflare token can see, every page (at most 1,000)."};
const Declaration<listIn> kList{
    .name = "dns.records.list",
    .description = "List a zone's DNS records, all or those of one name and/or type, sorted by name, type and "
                   "content. At most 5,000; truncated says when there are more.",
    .fields = kListFields,
    .malformed = malformed,
    .judgesScope = true};
// The writing tools: the write gate first, "arguments: malformed" for
// arguments their table (or their own decoder) cannot decode, refused while
// a failed trail stops writes.
template <typename In>
Declaration<In> writing(std::string_view name, std::string_view description, std::span<const mcp::Field<In>> fields,
                        core::Result<In> (*decode)(const mcp::Arguments&) = nullptr) {
  return {.name = name,
          .description = description,
          .fields = fields,
          .effect = mcp::Effect::Writes,
          .gate = requireWrite,
          .malformed = malformed,
          .decode = decode,
          .judgesScope = true};
}

const auto kEnsure = writing<ensureIn>(
    "dns.records.ensure",
    "Create or update one DNS record. Dry-run unless confirm matches this change. Refuses fleet-host proxy-on and "
    "content replace.",
    kEnsureFields);
const auto kEnsureDual = writing<dualIn>(
    "dns.records.ensure_dual",
    "Ensure A and AAAA, or A plus aaaa_gap_reason. Does not delete. Dry-run unless confirm matches this change. "
    "Both records are written in one request, or neither.",
    kDualFields);
const auto kDelete = writing<deleteIn>(
    "dns.records.delete",
    "Delete one DNS record. Dry-run unless confirm matches this change. Give content when several records share the "
    "type and name. Refuses the address records of fleet hosts.",
    kDeleteFields);
const auto kApply = writing<applyIn>(
    "dns.records.apply",
    "Apply a change set: 1 to 50 changes {op: ensure|delete, type, name, content, ttl, proxied, priority} planned "
    "together, confirmed with one digest, written in one request that the API applies whole or not at all. Dry-run "
    "unless confirm matches this change.",
    kApplyFields, decodeApply);
const auto kSetProxied = writing<proxiedIn>(
    "dns.records.set_proxied",
    "Set the proxied bit on the A record. Dry-run unless confirm matches this change. Proxy-on probes origin TLS and "
    "refuses fleet hosts.",
    kProxiedFields);

// A writing tool's handler over the shared settings and client.
template <typename In>
auto onTools(std::shared_ptr<const Tools> tools,
             core::Result<boost::json::value> (*h)(const mcp::RequestContext&, const Tools&, In)) {
  return [tools = std::move(tools), h](const mcp::RequestContext& ctx, In in) -> mcp::ToolResult {
    return h(ctx, *tools, std::move(in));
  };
}

}  // namespace

std::vector<std::string_view> toolNames() {
  return {kZones.name, kList.name, kEnsure.name, kEnsureDual.name, kDelete.name, kApply.name, kSetProxied.name};
}

core::Status registerTools(mcp::Registry& r, std::shared_ptr<const Tools> tools) {
  auto ok = r.Declare(kZones, [tools](const mcp::RequestContext& ctx, NoArguments) -> mcp::ToolResult {
    auto out = listZones(ctx, tools->client, tools->settings, tools->budget.get(), tools->reads.get());
    if (out) keepScopedZones(ctx, *tools, *out);
    return out;
  });
  if (ok) ok = r.Declare(kList, onTools(tools, listRecords));
  if (ok) ok = r.Declare(kEnsure, onTools(tools, ensureRecord));
  if (ok) ok = r.Declare(kEnsureDual, onTools(tools, ensureDual));
  if (ok) ok = r.Declare(kDelete, onTools(tools, deleteRecord));
  if (ok) ok = r.Declare(kApply, onTools(tools, applyChanges));
  if (ok) ok = r.Declare(kSetProxied, onTools(tools, setProxied));
  return ok;
}

namespace {

// The budget's figures, read at each scrape.
void addBudgetSource(metrics::Metrics& m, std::shared_ptr<const RequestBudget> budget) {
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
    if (st.apiRemaining >= 0) {
      out.gauge("zonewarden_cloudflare_ratelimit_remaining",
                "The Cloudflare API's quota left as its last answer told (\"Ratelimit\" r).",
                static_cast<double>(st.apiRemaining));
    }
  });
}

// Requests the API did not see, read at each scrape.
void addReadsSource(metrics::Metrics& m, std::shared_ptr<const Reads> reads) {
  m.addSource([reads = std::move(reads)](metrics::Samples& out) {
    const ReadStats st = reads->stats();
    constexpr std::string_view kSaved = "zonewarden_cloudflare_requests_saved_total";
    constexpr std::string_view kHelp = "Cloudflare API requests not sent, by why: another call's identical request "
                                       "answered (shared), a zone in the zone cache, an answer from the read cache.";
    out.counter(kSaved, kHelp, static_cast<double>(st.shared), {{"reason", "shared"}});
    out.counter(kSaved, kHelp, static_cast<double>(st.zoneCache), {{"reason", "zone_cache"}});
    out.counter(kSaved, kHelp, static_cast<double>(st.readCache), {{"reason", "read_cache"}});
  });
}

}  // namespace

core::Status installWith(mcp::Server* server, const std::string& configPath, const ClientOptions& options,
                         std::shared_ptr<const ProbeSeam> probe,
                         std::function<RequestBudget::Clock::time_point()> clock, std::shared_ptr<Reads>* readsOut) {
  if (server == nullptr || !server->Tools) return core::fail("dns: server is not initialized");
  auto settings = readSettings(configPath);
  if (!settings) return core::fail(settings.error());
  ClientOptions counted = options;
  counted.metrics = server->Metrics;
  counted.refusals = &server->refusals();
  auto client = Client::make(counted);
  if (!client) return core::fail(client.error());
  if (!clock) clock = RequestBudget::Clock::now;
  auto budget = std::make_shared<RequestBudget>(settings->Budget, clock);
  budget->countRefusalsIn(server->refusals());
  auto reads = std::make_shared<Reads>(settings->Reads, std::move(clock));
  if (readsOut != nullptr) *readsOut = reads;
  if (server->Metrics) {
    addBudgetSource(*server->Metrics, budget);
    addReadsSource(*server->Metrics, reads);
  }
  auto tools = std::make_shared<const Tools>(
      Tools{std::move(*settings), std::move(*client), std::move(probe), std::move(budget), server->Scopes,
            std::move(reads)});
  return registerTools(*server->Tools, std::move(tools));
}

core::Status Install(mcp::Server* server, const std::string& configPath) {
  return installWith(server, configPath, ClientOptions{});
}

}  // namespace zonewarden::dns
