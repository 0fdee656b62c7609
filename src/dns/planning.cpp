#include "dns/planning.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <tuple>

#include "core/format.hpp"
#include "core/utf8.hpp"
#include "core/json.hpp"
#include "dns/digest.hpp"
#include "dns/names.hpp"
#include "dns/fleet.hpp"
#include "dns/rules.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;

std::string ensureDigest(const EnsurePlan& req) {
  return confirmDigest({"ensure", req.zone, req.type, req.name, req.content,
                        planWord(std::optional<bool>(req.proxied)), planWord(std::optional<std::int64_t>(req.ttl))});
}

core::Result<EnsureChange> planEnsureChange(const EnsurePlan& req, bool found, const Record& rec) {
  EnsureChange c;
  const bool same = found && sameContent(req.type, rec.Content, req.content);
  if (same && rec.Proxied == req.proxied && rec.TTL == req.ttl) {
    c.unchanged = true;
    return c;
  }
  c.proxyOn = req.proxied && (!found || !rec.Proxied);
  c.replace = found && !same;
  if (auto refused = fleetChangeRefusal(req.name, req.content, c.replace, c.proxyOn); !refused) {
    return fail(refused.error());
  }
  // A fleet host never gets its address through a type it does not have.
  c.checkOtherAddress = !found && isAddressType(req.type) && isFleetHost(req.name);
  return c;
}

bj::value ensureDryRun(const EnsurePlan& req, std::string_view digest) {
  return bj::object{{"dry_run", true}, {"confirm", digest}, {"zone", req.zone},
                    {"type", req.type},  {"name", req.name},  {"content", req.content}};
}

std::string dualDigest(const DualRequest& req) {
  return confirmDigest(
      {"ensure_dual", req.zone, req.name, req.a, req.aaaa, req.gap, planWord(req.proxied), planWord(req.ttl)});
}

namespace {

// Whether an existing record differs from what the request asks of it; an
// absent flag or TTL asks nothing.
bool differs(const Record& r, std::string_view content, const DualRequest& req) {
  return r.Content != content || (req.proxied && *req.proxied != r.Proxied) || (req.ttl && *req.ttl != r.TTL);
}

}  // namespace

void planDualNeeds(const DualRequest& req, dualState& st) {
  st.needA = !st.foundA || differs(st.recA, req.a, req);
  st.needAAAA = !req.aaaa.empty() && (!st.foundAAAA || differs(st.recAAAA, req.aaaa, req));
}

core::Status dualFleetErr(const DualRequest& req, const dualState& st) {
  const bool aaaaReplace = !req.aaaa.empty() && st.foundAAAA && st.recAAAA.Content != req.aaaa;
  const bool replace = aaaaReplace || (st.foundA && st.recA.Content != req.a);
  const bool aOn = !st.foundA || !st.recA.Proxied;
  const bool aaaaOn = !req.aaaa.empty() && (!st.foundAAAA || !st.recAAAA.Proxied);
  const bool proxyOn = req.proxied.value_or(false) && (aOn || aaaaOn);
  return fleetChangeRefusal(req.name, aaaaReplace ? req.aaaa : req.a, replace, proxyOn);
}

bool dualCreatesFleetAddress(const DualRequest& req, const dualState& st) {
  const bool newA = !st.foundA;
  const bool newAAAA = !req.aaaa.empty() && !st.foundAAAA;
  return (newA || newAAAA) && isFleetHost(req.name);
}

std::optional<std::string> dualKnownAddress(const DualRequest& req, const dualState& st) {
  const bool newAAAA = !req.aaaa.empty() && !st.foundAAAA;
  std::string have;
  if (st.foundA) have = "A";
  if (!newAAAA && !req.aaaa.empty()) have = "AAAA";
  if (have.empty()) return std::nullopt;
  return have;
}

core::Status dualNewAddressRefusal(const DualRequest& req, const dualState& st, std::string_view have) {
  // A CNAME, or the other address type, is there already.
  if (!st.foundA) {
    if (auto refused = fleetNewAddressRefusal(req.name, "A", have); !refused) return refused;
  }
  if (!req.aaaa.empty() && !st.foundAAAA) return fleetNewAddressRefusal(req.name, "AAAA", have);
  return {};
}

std::vector<std::string_view> dualProbes(const DualRequest& req, const dualState& st) {
  std::vector<std::string_view> out;
  if (!req.proxied.value_or(false)) return out;
  if (!st.foundA || !st.recA.Proxied) out.push_back(req.a);
  if (!req.aaaa.empty() && (!st.foundAAAA || !st.recAAAA.Proxied)) out.push_back(req.aaaa);
  return out;
}

FlagAndTTL dualFlagAndTTL(const dualWant& want) {
  const Record* had = want.existing;
  const bool proxied = want.proxied.value_or(had != nullptr && had->Proxied);
  // A proxied record's TTL is automatic.
  const std::int64_t ttl = proxied ? 1 : want.ttl.value_or(had != nullptr ? had->TTL : 1);
  return {proxied, ttl};
}

bj::value dualUnchanged(const DualRequest& req) {
  bj::object out{{"unchanged", true}, {"name", req.name}, {"a", req.a}};
  if (!req.gap.empty()) out["aaaa_gap_reason"] = req.gap;
  if (!req.aaaa.empty()) out["aaaa"] = req.aaaa;
  return out;
}

bj::value dualDryRun(const DualRequest& req, std::string_view digest) {
  return bj::object{{"dry_run", true}, {"confirm", digest}, {"zone", req.zone},           {"name", req.name},
                    {"a", req.a},      {"aaaa", req.aaaa},  {"aaaa_gap_reason", req.gap}};
}

bj::value wholeJSON(const Record& r) {
  bj::object o{{"id", r.ID}, {"type", r.Type}, {"name", core::toLowerASCII(r.Name)}};
  if (r.HasContent) o["content"] = r.Content;
  if (!r.Data.empty()) {
    if (auto v = core::json::parse(r.Data)) o["data"] = std::move(*v);
  }
  o["ttl"] = r.TTL;
  if (r.HasProxied) o["proxied"] = r.Proxied;
  if (r.Priority) o["priority"] = *r.Priority;
  if (!r.Comment.empty()) o["comment"] = r.Comment;
  if (!r.ModifiedOn.empty()) o["modified_on"] = r.ModifiedOn;
  return o;
}

bj::value listAnswer(std::string_view zone, std::vector<Record> records, bool truncated) {
  for (auto& r : records) r.Name = core::toLowerASCII(r.Name);
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.Name, a.Type, a.Content) < std::tie(b.Name, b.Type, b.Content);
  });
  bj::array list;
  list.reserve(records.size());
  for (const auto& r : records) list.push_back(wholeJSON(r));
  return bj::object{{"zone", zone},
                    {"records", std::move(list)},
                    {"count", static_cast<std::int64_t>(records.size())},
                    {"truncated", truncated}};
}

core::Result<std::optional<Record>> pickForDelete(const DeleteRequest& req, const std::vector<Record>& found) {
  std::vector<const Record*> match;
  for (const auto& r : found) {
    if (canonType(r.Type) != req.type || canonHost(r.Name) != req.name) continue;
    if (!req.content.empty() && !sameContent(req.type, r.Content, req.content)) continue;
    match.push_back(&r);
  }
  if (match.empty()) return std::optional<Record>();
  if (match.size() > 1) {
    if (req.content.empty()) {
      return fail(fmt::format("{} {} records at {}: give content to choose one", match.size(), req.type, req.name));
    }
    return fail(fmt::format("ambiguous {} records for {}", req.type, req.name));
  }
  return std::optional<Record>(*match.front());
}

std::string deleteDigest(const DeleteRequest& req, const Record& rec) {
  return confirmDigest({"delete", req.zone, req.type, req.name, req.content, rec.ID, rec.Content});
}

bj::value deleteDryRun(const DeleteRequest& req, const Record& rec, std::string_view digest) {
  return bj::object{{"confirm", digest}, {"dry_run", true},  {"zone", req.zone},
                    {"name", req.name},  {"type", req.type}, {"content", rec.Content}, {"id", rec.ID}};
}

bj::value deleteNothing(const DeleteRequest& req) {
  return bj::object{{"deleted", false},  {"unchanged", true}, {"zone", req.zone},
                    {"name", req.name},  {"type", req.type},  {"content", req.content}};
}

bj::value deleteDone(const DeleteRequest& req, const Record& rec) {
  return bj::object{{"deleted", true},      {"id", rec.ID},   {"zone", req.zone},        {"name", req.name},
                    {"type", req.type},     {"content", rec.Content}, {"ttl", rec.TTL}, {"proxied", rec.Proxied}};
}

std::int64_t proxiedTTL(const Record& rec, bool proxied) { return proxied ? 1 : rec.TTL; }

}  // namespace zonewarden::dns
