// dns.records.ensure_dual on the API: the A and AAAA records of one name
// kept in step, or the A record alone with the reason for the gap. Nothing
// is deleted, and there is no rollback of a written A record.
#include <boost/json/object.hpp>

#include "dns/api.hpp"
#include "dns/digest.hpp"
#include "dns/fleet.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;
using core::Status;

namespace {

// Whether an existing record differs from what the request asks of it; an
// absent flag or TTL asks nothing.
bool differs(const Record& r, std::string_view content, const DualRequest& req) {
  return r.Content != content || (req.proxied && *req.proxied != r.Proxied) || (req.ttl && *req.ttl != r.TTL);
}

}  // namespace

Result<bj::value> API::ensureDual(const DualRequest& req, std::string_view confirm) const {
  const std::string digest = confirmDigest(
      {"ensure_dual", req.zone, req.name, req.a, req.aaaa, req.gap, planWord(req.proxied), planWord(req.ttl)});
  auto st = loadDual(req);
  if (!st) return fail(st.error());
  if (!st->needA && !st->needAAAA) {
    bj::object out{{"unchanged", true}, {"name", req.name}, {"a", req.a}};
    if (!req.gap.empty()) out["aaaa_gap_reason"] = req.gap;
    if (!req.aaaa.empty()) out["aaaa"] = req.aaaa;
    return out;
  }
  if (auto refused = dualFleetErr(req, *st); !refused) return fail(refused.error());
  if (auto refused = newFleetAddress(req, *st); !refused) return fail(refused.error());
  if (confirm.empty()) {
    return bj::object{{"dry_run", true}, {"confirm", digest}, {"zone", req.zone},           {"name", req.name},
                      {"a", req.a},      {"aaaa", req.aaaa},  {"aaaa_gap_reason", req.gap}};
  }
  if (confirm != digest) return fail(std::string(kConfirmMismatch));
  if (auto ok = applyDual(req, *st); !ok) return fail(ok.error());
  return bj::object{{"wrote", true}, {"unchanged", false}, {"name", req.name}, {"deleted", false}};
}

Result<dualState> API::loadDual(const DualRequest& req) const {
  dualState st;
  // The zone is found once for both records.
  auto zone = zoneID(req.zone);
  if (!zone) return fail(zone.error());
  auto a = lookupIn(*zone, "A", req.name);
  if (!a) return fail(a.error());
  st.zoneRef = std::move(a->zoneID);
  st.foundA = a->found;
  st.recA = std::move(a->record);
  if (!req.aaaa.empty()) {
    auto aaaa = lookupIn(st.zoneRef, "AAAA", req.name);
    if (!aaaa) return fail(aaaa.error());
    st.foundAAAA = aaaa->found;
    st.recAAAA = std::move(aaaa->record);
  }
  st.needA = !st.foundA || differs(st.recA, req.a, req);
  st.needAAAA = !req.aaaa.empty() && (!st.foundAAAA || differs(st.recAAAA, req.aaaa, req));
  return st;
}

Status dualFleetErr(const DualRequest& req, const dualState& st) {
  const bool aaaaReplace = !req.aaaa.empty() && st.foundAAAA && st.recAAAA.Content != req.aaaa;
  const bool replace = aaaaReplace || (st.foundA && st.recA.Content != req.a);
  const bool aOn = !st.foundA || !st.recA.Proxied;
  const bool aaaaOn = !req.aaaa.empty() && (!st.foundAAAA || !st.recAAAA.Proxied);
  const bool proxyOn = req.proxied.value_or(false) && (aOn || aaaaOn);
  return fleetChangeRefusal(req.name, aaaaReplace ? req.aaaa : req.a, replace, proxyOn);
}

Status API::newFleetAddress(const DualRequest& req, const dualState& st) const {
  const bool newA = !st.foundA;
  const bool newAAAA = !req.aaaa.empty() && !st.foundAAAA;
  if ((!newA && !newAAAA) || !isFleetHost(req.name)) return {};
  // The address records the name has besides those the request writes.
  std::string have;
  if (!newA) have = "A";
  if (!newAAAA && !req.aaaa.empty()) have = "AAAA";
  if (have.empty()) {
    auto other = otherAddress(st.zoneRef, req.name, "");
    if (!other) return fail(other.error());
    have = std::move(*other);
  }
  // A CNAME, or the other address type, is there already.
  if (newA) {
    if (auto refused = fleetNewAddressRefusal(req.name, "A", have); !refused) return refused;
  }
  if (newAAAA) return fleetNewAddressRefusal(req.name, "AAAA", have);
  return {};
}

Status API::applyDual(const DualRequest& req, const dualState& st) const {
  if (auto ok = probeDual(req, st); !ok) return ok;
  if (st.needA) {
    auto ok = putRecord(st.zoneRef, {st.foundA ? &st.recA : nullptr, "A", req.name, req.a, req.proxied, req.ttl});
    if (!ok) return ok;
  }
  if (st.needAAAA) {
    return putRecord(st.zoneRef,
                     {st.foundAAAA ? &st.recAAAA : nullptr, "AAAA", req.name, req.aaaa, req.proxied, req.ttl});
  }
  return {};
}

Status API::probeDual(const DualRequest& req, const dualState& st) const {
  if (!req.proxied.value_or(false)) return {};
  if (!st.foundA || !st.recA.Proxied) {
    if (auto ok = probe(req.a); !ok) return ok;
  }
  if (!req.aaaa.empty() && (!st.foundAAAA || !st.recAAAA.Proxied)) return probe(req.aaaa);
  return {};
}

Status API::putRecord(std::string_view zoneID, const dualWant& want) const {
  const Record* had = want.existing;
  const bool proxied = want.proxied.value_or(had != nullptr && had->Proxied);
  // A proxied record's TTL is automatic.
  const std::int64_t ttl = proxied ? 1 : want.ttl.value_or(had != nullptr ? had->TTL : 1);
  auto written = writeChecked(zoneID, had, want.type, want.name, want.content, proxied, ttl);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace zonewarden::dns
