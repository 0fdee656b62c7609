#include "dns/writes.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "dns/api.hpp"
#include "dns/operations.hpp"
#include "dns/planning.hpp"
#include "dns/args.hpp"
#include "dns/digest.hpp"
#include "dns/fleet.hpp"
#include "dns/names.hpp"
#include "dns/rules.hpp"
#include "core/format.hpp"
#include "dns/scope.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;

namespace {

// Requests a call may need, reserved before its first: a lookup (the zone
// and a record list per record), for a fleet host the list of its other
// address records (so that a call never runs short between its look and
// its write), and with a confirm the guarded write too (a re-read per
// record and one write request: ensure_dual sends both of its records in
// one batch). A list longer than a page takes more, one at a time.
constexpr std::int64_t requestsReserved(std::string_view confirm, std::int64_t records = 1, bool fleet = false) {
  const std::int64_t lookup = 1 + records + (fleet ? 1 : 0);
  return confirm.empty() ? lookup : lookup + records + 1;
}
static_assert(requestsReserved("x", 2, true) == kLargestReservation, "the budget's check knows the largest call");

// Opens the call's API (with the tests' probe seam, if any), reserves
// `requests` of the budget and runs op on it. The result's members go
// out in ascending key order. A failure the API answered is logged with the
// text the agent reads.
template <typename Op>
Result<bj::value> runToolOnAPI(const mcp::RequestContext& ctx, const Tools& tools, std::string_view tool,
                               std::int64_t requests, Op&& op) {
  auto out = runOnOpenedAPI(ctx.cancel, tools.client, tools.settings, [&](API& api) -> Result<bj::value> {
    api.useProbeSeam(tools.probe.get());
    api.watchWrites(ctx.writes);
    api.useReads(tools.reads.get());
    if (auto ok = api.useBudget(tools.budget.get(), ctx.identity, requests); !ok) return fail(ok.error());
    return op(api);
  });
  if (out && out->is_object()) core::json::sortKeys(out->as_object());
  if (!out) logAPIFailure(tool, ctx.identity, out.error());
  return out;
}

// A tool's first steps, in this order, the first failure returned as it
// is: its arguments checked (check may clean them), its request planned
// from them, and the caller's scope judged on what the request names (in a
// dry-run too, before the API is opened).
template <typename In, typename Check, typename Plan, typename Judge>
auto planned(In& in, Check check, Plan plan, Judge judged) -> decltype(plan(in)) {
  if (auto ok = check(in); !ok) return fail(ok.error());
  auto req = plan(in);
  if (!req) return fail(req.error());
  if (auto ok = judged(*req); !ok) return fail(ok.error());
  return req;
}

}  // namespace

void logAPIFailure(std::string_view tool, std::string_view identity, const core::Error& err) {
  // The budget logs when its refusals begin and end, not each one.
  if (err.is(kBudgetSpent)) return;
  if (err.message().starts_with("cloudflare")) core::logf("dns: {} for {} failed: {}", tool, identity, err.message());
}

Result<EnsurePlan> planEnsure(const ensureIn& in) {
  EnsurePlan plan;
  if (auto ok = canonZoneAndName(in.Zone, in.Name, plan.zone, plan.name); !ok) return fail(ok.error());
  plan.type = canonType(in.Type);
  plan.content = in.Content;
  plan.proxied = in.Proxied.value_or(false);
  plan.ttl = in.TTL.value_or(1);
  for (auto ok : {checkTTL(plan.ttl), checkContentType(plan.type), checkProxied(plan.type, plan.proxied, plan.ttl),
                  checkAddress(plan.type, plan.content)}) {
    if (!ok) return fail(ok.error());
  }
  return plan;
}

Result<DualRequest> planDual(const dualIn& in) {
  DualRequest req;
  if (auto ok = canonZoneAndName(in.Zone, in.Name, req.zone, req.name); !ok) return fail(ok.error());
  req.a = in.A;
  req.aaaa = in.AAAA;
  req.gap = in.Gap;
  req.proxied = in.Proxied;
  req.ttl = in.TTL;
  if (req.ttl) {
    if (auto ok = checkTTL(*req.ttl); !ok) return fail(ok.error());
  }
  if (auto ok = checkProxied("A", req.proxied.value_or(false), req.ttl); !ok) return fail(ok.error());
  if (auto ok = checkAddress("A", req.a, "a"); !ok) return fail(ok.error());
  if (!req.aaaa.empty()) {
    if (auto ok = checkAddress("AAAA", req.aaaa, "aaaa"); !ok) return fail(ok.error());
  }
  return req;
}

Result<ListRequest> planList(const listIn& in) {
  ListRequest req;
  auto zone = asciiHost(in.Zone);
  if (!zone) return fail(zone.error());
  req.zone = std::move(*zone);
  if (!in.Name.empty()) {
    auto name = canonRecordName(req.zone, in.Name);
    if (!name) return fail(name.error());
    req.name = std::move(*name);
  }
  req.type = canonType(in.Type);
  return req;
}

Result<DeleteRequest> planDelete(const deleteIn& in) {
  DeleteRequest req;
  if (auto ok = canonZoneAndName(in.Zone, in.Name, req.zone, req.name); !ok) return fail(ok.error());
  req.type = canonType(in.Type);
  req.content = in.Content;
  return req;
}

namespace {

core::Error changeRefusal(std::size_t n, const core::Error& e) {
  return core::Error(kBadArguments, fmt::format("change {}: {}", n, e.message()));
}

// One change as ensure or delete would take it.
core::Status checkChange(const changeIn& in, Change& c) {
  if (in.Op == "ensure") {
    c.op = Change::Op::Ensure;
    if (in.Type.empty() || in.Name.empty() || in.Content.empty() || !in.Proxied || !in.TTL) {
      return fail("type, name, content, proxied, and ttl are required");
    }
    c.content = in.Content;
    c.proxied = *in.Proxied;
    c.ttl = *in.TTL;
    c.priority = in.Priority;
    if (c.type == "MX") {
      if (!c.priority) return fail("an MX record needs a priority");
      if (*c.priority < 0 || *c.priority > 65535) return fail("priority must be 0 to 65535");
    } else {
      if (c.priority) return fail(fmt::format("priority is only for MX records, not {}", c.type));
      if (auto ok = checkContentType(c.type); !ok) return ok;
    }
    for (auto ok : {checkTTL(c.ttl), checkProxied(c.type, c.proxied, c.ttl), checkAddress(c.type, c.content)}) {
      if (!ok) return ok;
    }
    return {};
  }
  if (in.Op == "delete") {
    c.op = Change::Op::Delete;
    if (in.Type.empty() || in.Name.empty()) return fail("type and name are required");
    c.content = in.Content;
    return {};
  }
  return fail("op must be ensure or delete");
}

}  // namespace

Result<ApplyRequest> planApply(const applyIn& in) {
  ApplyRequest req;
  auto zone = asciiHost(in.Zone);
  if (!zone) return fail(zone.error());
  req.zone = std::move(*zone);
  req.changes.reserve(in.Changes.size());
  for (std::size_t i = 0; i < in.Changes.size(); ++i) {
    const changeIn& ci = in.Changes[i];
    Change c;
    c.type = canonType(ci.Type);
    if (!ci.Name.empty()) {
      auto name = canonRecordName(req.zone, ci.Name);
      if (!name) return fail(changeRefusal(i + 1, name.error()));
      c.name = std::move(*name);
    }
    if (auto ok = checkChange(ci, c); !ok) return fail(changeRefusal(i + 1, ok.error()));
    req.changes.push_back(std::move(c));
  }
  return req;
}

Result<bj::value> applyChanges(const mcp::RequestContext& ctx, const Tools& tools, applyIn in) {
  auto req = planned(in, checkApply, planApply,
                     [&](const ApplyRequest& r) { return judgeChanges(ctx, tools, r); });
  if (!req) return fail(req.error());
  // The zone, the reads (one list per name at most), and with a confirm the
  // reads again and the batch.
  const auto reads = static_cast<std::int64_t>(changeNames(*req).size());
  const std::int64_t reserved = 1 + reads + (in.Confirm.empty() ? 0 : reads + 1);
  std::optional<bj::value> applied;
  auto out = runToolOnAPI(ctx, tools, "dns.records.apply", reserved,
                          [&](API& api) { return runApply(api, *req, in.Confirm, applied); });
  // The trail keeps the plan with every record as it was, so that the set
  // can be reversed from it.
  if (out && applied) ctx.auditBefore = core::json::write(*applied);
  return out;
}

Result<bj::value> listRecords(const mcp::RequestContext& ctx, const Tools& tools, listIn in) {
  // A scope's names and types limit writes only.
  auto req = planned(in, checkList, planList, [&](const ListRequest& r) {
    return judge(ctx, tools, {"dns.records.list", r.zone, {}, ""});
  });
  if (!req) return fail(req.error());
  // The zone and the first page; every further page takes one more. A
  // listing may come from the read cache, and then says how old it is.
  return runToolOnAPI(ctx, tools, "dns.records.list", 2, [&](API& api) -> Result<bj::value> {
    api.allowReadCache();
    auto out = runList(api, *req);
    if (out) api.markAge(*out);
    return out;
  });
}

Result<bj::value> deleteRecord(const mcp::RequestContext& ctx, const Tools& tools, deleteIn in) {
  auto req = planned(in, checkDelete, planDelete, [&](const DeleteRequest& r) {
    return judge(ctx, tools, {"dns.records.delete", r.zone, {r.type}, r.name});
  });
  if (!req) return fail(req.error());
  if (auto refused = fleetDeleteRefusal(req->name, req->type); !refused) return fail(refused.error());
  std::optional<Record> deleted;
  auto out = runToolOnAPI(ctx, tools, "dns.records.delete", requestsReserved(in.Confirm),
                          [&](API& api) { return runDelete(api, *req, in.Confirm, deleted); });
  // The trail keeps what was deleted, whole, so that it can be put back.
  if (out && deleted) ctx.auditBefore = core::json::write(wholeJSON(*deleted));
  return out;
}

Result<bj::value> ensureRecord(const mcp::RequestContext& ctx, const Tools& tools, ensureIn in) {
  auto plan = planned(in, checkEnsure, planEnsure, [&](const EnsurePlan& p) {
    return judge(ctx, tools, {"dns.records.ensure", p.zone, {p.type}, p.name});
  });
  if (!plan) return fail(plan.error());
  return runToolOnAPI(ctx, tools, "dns.records.ensure", requestsReserved(in.Confirm, 1, isFleetHost(plan->name)),
                      [&](API& api) { return runEnsure(api, *plan, in.Confirm); });
}

Result<bj::value> ensureDual(const mcp::RequestContext& ctx, const Tools& tools, dualIn in) {
  auto check = [](dualIn& in) -> core::Status {
    if (auto ok = checkDual(in); !ok) return ok;
    if (in.AAAA.empty() && in.Gap.empty()) return fail("aaaa is required unless aaaa_gap_reason records the gap");
    return {};
  };
  auto req = planned(in, check, planDual, [&](const DualRequest& r) {
    std::vector<std::string_view> types{"A"};
    if (!r.aaaa.empty()) types.push_back("AAAA");
    return judge(ctx, tools, {"dns.records.ensure_dual", r.zone, types, r.name});
  });
  if (!req) return fail(req.error());
  return runToolOnAPI(ctx, tools, "dns.records.ensure_dual",
                      requestsReserved(in.Confirm, req->aaaa.empty() ? 1 : 2, isFleetHost(req->name)),
                      [&](API& api) { return runEnsureDual(api, *req, in.Confirm); });
}

Result<bj::value> setProxied(const mcp::RequestContext& ctx, const Tools& tools, proxiedIn in) {
  if (auto ok = checkSetProxied(in); !ok) return fail(ok.error());
  if (auto ok = judge(ctx, tools, {"dns.records.set_proxied", in.Zone, {"A"}, in.Name}); !ok) {
    return fail(ok.error());
  }
  const bool on = *in.Proxied;
  const std::string digest = confirmDigest({"set_proxied", in.Zone, "A", in.Name, planWord(in.Proxied)});
  if (on && isFleetHost(in.Name)) return fail(fleetProxiedRefusal(in.Name, in.Confirm, digest));
  return runToolOnAPI(ctx, tools, "dns.records.set_proxied", requestsReserved(in.Confirm, 1, false),
                      [&](API& api) { return runSetProxied(api, in.Zone, in.Name, on, in.Confirm, digest); });
}

}  // namespace zonewarden::dns
