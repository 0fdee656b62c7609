// dns.records.ensure against the API: one record of a zone made to hold the
// requested type, name, content, proxy flag and TTL, in two calls.
#include "dns/fleet.hpp"
#include "dns/operations.hpp"
#include "dns/planning.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;

Result<bj::value> runEnsure(const API& api, const EnsurePlan& req, std::string_view confirm) {
  const std::string digest = ensureDigest(req);
  auto found = api.lookup(req.zone, req.type, req.name);
  if (!found) return fail(found.error());
  const Record& rec = found->record;
  auto change = planEnsureChange(req, found->found, rec);
  if (!change) return fail(change.error());
  if (change->unchanged) return recordOutcome(rec, false);
  if (change->checkOtherAddress) {
    auto have = api.otherAddress(found->zoneID, req.name, req.type);
    if (!have) return fail(have.error());
    if (auto refused = fleetNewAddressRefusal(req.name, req.type, *have); !refused) return fail(refused.error());
  }
  if (confirm.empty()) return ensureDryRun(req, digest);
  if (confirm != digest) return fail(std::string(kConfirmMismatch));
  if (change->proxyOn) {
    if (auto ok = api.probe(req.content); !ok) return fail(ok.error());
  }
  auto written = api.writeChecked(found->zoneID, found->found ? &rec : nullptr, req.type, req.name, req.content,
                                  req.proxied, req.ttl);
  if (!written) return fail(written.error());
  return recordOutcome(*written, true);
}

}  // namespace zonewarden::dns
