// dns.records.ensure on the API: one record of a zone made to hold the
// requested type, name, content, proxy flag and TTL, in two calls.
#include <boost/json/object.hpp>

#include "dns/api.hpp"
#include "dns/digest.hpp"
#include "dns/fleet.hpp"
#include "dns/rules.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;

Result<bj::value> API::ensure(const EnsurePlan& req, std::string_view confirm) const {
  const std::string digest = confirmDigest({"ensure", req.zone, req.type, req.name, req.content,
                                            planWord(std::optional<bool>(req.proxied)),
                                            planWord(std::optional<std::int64_t>(req.ttl))});
  auto found = lookup(req.zone, req.type, req.name);
  if (!found) return fail(found.error());
  const Record& rec = found->record;
  const bool same = found->found && sameContent(req.type, rec.Content, req.content);
  if (same && rec.Proxied == req.proxied && rec.TTL == req.ttl) return recordOutcome(rec, false);
  const bool proxyOn = req.proxied && (!found->found || !rec.Proxied);
  const bool replace = found->found && !same;
  if (auto refused = fleetChangeRefusal(req.name, req.content, replace, proxyOn); !refused) {
    return fail(refused.error());
  }
  // A fleet host never gets its address through a type it does not have.
  if (!found->found && isAddressType(req.type) && isFleetHost(req.name)) {
    auto have = otherAddress(found->zoneID, req.name, req.type);
    if (!have) return fail(have.error());
    if (auto refused = fleetNewAddressRefusal(req.name, req.type, *have); !refused) return fail(refused.error());
  }
  if (confirm.empty()) {
    return bj::object{{"dry_run", true},    {"confirm", digest}, {"zone", req.zone},
                      {"type", req.type},   {"name", req.name},  {"content", req.content}};
  }
  if (confirm != digest) return fail(std::string(kConfirmMismatch));
  EnsurePlan plan = req;
  if (found->found) plan.existing = rec;
  return applyEnsure(found->zoneID, found->found, proxyOn, plan);
}

Result<bj::value> API::applyEnsure(std::string_view zoneID, bool found, bool proxyOn, const EnsurePlan& plan) const {
  if (proxyOn) {
    if (auto ok = probe(plan.content); !ok) return fail(ok.error());
  }
  auto written = writeChecked(zoneID, found ? &plan.existing : nullptr, plan.type, plan.name, plan.content,
                              plan.proxied, plan.ttl);
  if (!written) return fail(written.error());
  return recordOutcome(*written, true);
}

}  // namespace zonewarden::dns
