// The handlers of the writing tools, and of dns.records.list, which takes
// the same course but for the write gate. Each takes the same course once
// the write gate has let the caller through and its arguments are decoded
// (the tool's declaration, install.cpp): its arguments checked, its own
// checks that need no API, then an API opened for the call, the operation,
// the error cleaned of the token, and the token wiped on every path.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "dns/args.hpp"
#include "dns/changes.hpp"
#include "dns/client.hpp"
#include "dns/plans.hpp"
#include "dns/probe.hpp"
#include "dns/reads.hpp"
#include "dns/request_budget.hpp"
#include "dns/settings.hpp"
#include "identity/scopes.hpp"
#include "mcp/context.hpp"

namespace zonewarden::dns {

// What every DNS tool handler captures: the settings as read at install
// time and the shared client. Nothing else is shared between calls.
struct Tools {
  Settings settings;
  std::shared_ptr<Client> client;
  // For tests only: where origin TLS probes connect and what they trust.
  // The product never sets it.
  std::shared_ptr<const ProbeSeam> probe;
  // The process's request budget, shared by every call.
  std::shared_ptr<RequestBudget> budget;
  // The agents' scopes in force (the server's); null: nobody is scoped.
  std::shared_ptr<const identity::LiveScopes> scopes;
  // The process's shared reads and caches.
  std::shared_ptr<Reads> reads;
};

// The canonical request of dns.records.ensure (zone and name in A-labels,
// "@" the apex, the type in upper case), checked against what the API
// accepts (checkTTL, checkContentType, checkProxied, checkAddress) and
// against the zone (canonRecordName's refusals), before any request.
core::Result<EnsurePlan> planEnsure(const ensureIn& in);
// The same for dns.records.ensure_dual: a TTL the API accepts, proxied
// only with TTL 1 when a TTL is given, "a" an IPv4 and "aaaa" an IPv6
// address.
core::Result<DualRequest> planDual(const dualIn& in);

// The same for dns.records.list (a name in the zone when given, the type
// upper case) and dns.records.delete.
core::Result<ListRequest> planList(const listIn& in);
core::Result<DeleteRequest> planDelete(const deleteIn& in);
// The canonical change set, each change checked as dns.records.ensure or
// dns.records.delete checks its request (an MX ensure needs a priority,
// 0 to 65535; other types take none); refusals begin "change %d: ".
core::Result<ApplyRequest> planApply(const applyIn& in);

// Logs a failed DNS call whose reason came from the API, with the text the
// agent reads (already cleaned of the token).
void logAPIFailure(std::string_view tool, std::string_view identity, const core::Error& err);

// dns.records.ensure.
core::Result<boost::json::value> ensureRecord(const mcp::RequestContext& ctx, const Tools& tools, ensureIn in);
// dns.records.ensure_dual: refuses with "aaaa is required unless
// aaaa_gap_reason records the gap" before the API is opened.
core::Result<boost::json::value> ensureDual(const mcp::RequestContext& ctx, const Tools& tools, dualIn in);
// dns.records.set_proxied: a fleet host's proxy-on is refused before the
// token is read.
core::Result<boost::json::value> setProxied(const mcp::RequestContext& ctx, const Tools& tools, proxiedIn in);

// dns.records.list, for any admitted agent.
core::Result<boost::json::value> listRecords(const mcp::RequestContext& ctx, const Tools& tools, listIn in);
// dns.records.delete: an address record of a fleet host is refused before
// the token is read. A confirmed delete leaves the record whole in the
// context's auditBefore for the call's audit entry.
core::Result<boost::json::value> deleteRecord(const mcp::RequestContext& ctx, const Tools& tools, deleteIn in);

// dns.records.apply. A change set that was applied leaves its answer (the
// plan, with each record before) in the context's auditBefore.
core::Result<boost::json::value> applyChanges(const mcp::RequestContext& ctx, const Tools& tools, applyIn in);

}  // namespace zonewarden::dns
