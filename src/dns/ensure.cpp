// dns.records.ensure on the API: one record of a zone made to hold the
// requested type, name, content, proxy flag and TTL, in two calls.
#include <boost/json/object.hpp>

#include "dns/api.hpp"
#include "dns/digest.hpp"
#include "dns/fleet.hpp"
#include "dns/names.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;

Result<bj::value> API::ensure(std::string_view zone, std::string_view type, std::string_view name,
                              std::string_view content, std::optional<bool> proxied,
                              std::optional<std::int64_t> ttl, std::string_view confirm) const {
  EnsurePlan plan;
  plan.zone = canonHost(zone);
  plan.type = canonType(type);
  plan.name = canonRecordName(plan.zone, name);
  plan.content = std::string(content);
  plan.proxied = proxied.value_or(false);
  plan.ttl = ttl.value_or(1);
  const std::string digest =
      confirmDigest({"ensure", plan.zone, plan.type, plan.name, plan.content, planWord(proxied), planWord(ttl)});

  auto found = lookup(plan.zone, plan.type, plan.name);
  if (!found) return fail(found.error());
  const Record& rec = found->record;
  if (found->found && rec.Content == plan.content && proxied && rec.Proxied == *proxied && ttl && rec.TTL == *ttl) {
    return recordOutcome(rec, false);
  }
  const bool proxyOn = proxied.value_or(false) && (!found->found || !rec.Proxied);
  const bool replace = found->found && rec.Content != plan.content;
  if (auto refused = fleetChangeRefusal(plan.name, plan.content, replace, proxyOn); !refused) {
    return fail(refused.error());
  }
  if (confirm.empty()) {
    return bj::object{{"dry_run", true},      {"confirm", digest},     {"zone", plan.zone},
                      {"type", plan.type},    {"name", plan.name},     {"content", plan.content}};
  }
  if (confirm != digest) return fail(std::string(kConfirmMismatch));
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
