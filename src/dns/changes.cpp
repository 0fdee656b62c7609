#include "dns/changes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <map>

#include "core/format.hpp"
#include "dns/digest.hpp"
#include "dns/fleet.hpp"
#include "dns/names.hpp"
#include "dns/planning.hpp"
#include "dns/plans.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;

namespace {

core::Error numbered(std::size_t n, const core::Error& e) {
  return core::Error(fmt::format("change {}: {}", n, e.message()));
}

core::Error both(std::size_t first, std::size_t n, const Change& c) {
  return core::Error(fmt::format("changes {} and {} both write {} {}", first, n, c.type, c.name));
}

std::string_view opWord(PlannedChange::Op op) {
  switch (op) {
    case PlannedChange::Op::Create: return "create";
    case PlannedChange::Op::Update: return "update";
    case PlannedChange::Op::Delete: return "delete";
    case PlannedChange::Op::Unchanged: break;
  }
  return "unchanged";
}

// An ensure against the records of its type at its name (`other`: an
// address type the name has besides, "" for none).
core::Result<PlannedChange> ensureAgainst(const Change& c, const std::vector<Record>& same, std::string_view other) {
  PlannedChange p{.change = &c};
  if (same.size() > 1) return fail(fmt::format("ambiguous {} records for {}", c.type, c.name));
  const bool found = !same.empty();
  const EnsurePlan req{"", c.type, c.name, c.content, c.proxied, c.ttl};
  auto ch = planEnsureChange(req, found, found ? same.front() : Record{});
  if (!ch) return fail(ch.error());
  if (found) p.before = same.front();
  const bool samePriority = !c.priority || (found && same.front().Priority == c.priority);
  if (ch->unchanged && samePriority) return p;
  if (ch->checkOtherAddress) {
    if (auto refused = fleetNewAddressRefusal(c.name, c.type, other); !refused) return fail(refused.error());
  }
  p.op = found ? PlannedChange::Op::Update : PlannedChange::Op::Create;
  p.proxyOn = ch->proxyOn;
  return p;
}

core::Result<PlannedChange> deleteAgainst(const Change& c, const std::vector<Record>& same) {
  PlannedChange p{.change = &c};
  if (auto refused = fleetDeleteRefusal(c.name, c.type); !refused) return fail(refused.error());
  auto picked = pickForDelete(DeleteRequest{"", c.type, c.name, c.content}, same);
  if (!picked) return fail(picked.error());
  if (*picked) {
    p.op = PlannedChange::Op::Delete;
    p.before = std::move(**picked);
  }
  return p;
}

}  // namespace

std::vector<std::string> changeNames(const ApplyRequest& req) {
  std::vector<std::string> out;
  for (const auto& c : req.changes) {
    if (std::find(out.begin(), out.end(), c.name) == out.end()) out.push_back(c.name);
  }
  return out;
}

core::Result<std::vector<PlannedChange>> planChanges(const ApplyRequest& req, const std::vector<Record>& found) {
  std::vector<PlannedChange> plan;
  plan.reserve(req.changes.size());
  std::map<std::string, std::size_t> ensured;  // "TYPE name" -> the change that writes it
  std::map<std::string, std::size_t> touched;  // record ID -> the change that writes it
  for (std::size_t i = 0; i < req.changes.size(); ++i) {
    const Change& c = req.changes[i];
    const std::size_t n = i + 1;
    std::vector<Record> same;
    std::string other;
    for (const auto& r : found) {
      if (canonHost(r.Name) != c.name) continue;
      const std::string type = canonType(r.Type);
      if (type == c.type) {
        same.push_back(r);
      } else if (isAddressType(type)) {
        other = type;
      }
    }
    if (c.op == Change::Op::Ensure) {
      if (auto [it, fresh] = ensured.emplace(c.type + " " + c.name, n); !fresh) return fail(both(it->second, n, c));
    }
    auto p = c.op == Change::Op::Ensure ? ensureAgainst(c, same, other) : deleteAgainst(c, same);
    if (!p) return fail(numbered(n, p.error()));
    if (p->before) {
      if (auto [it, fresh] = touched.emplace(p->before->ID, n); !fresh) return fail(both(it->second, n, c));
    }
    plan.push_back(std::move(*p));
  }
  return plan;
}

bool nothingToDo(const std::vector<PlannedChange>& plan) {
  for (const auto& p : plan) {
    if (p.op != PlannedChange::Op::Unchanged) return false;
  }
  return true;
}

std::string applyDigest(const ApplyRequest& req, const std::vector<PlannedChange>& plan) {
  std::vector<std::string> parts{"apply", req.zone};
  for (const auto& p : plan) {
    const Change& c = *p.change;
    parts.insert(parts.end(), {c.op == Change::Op::Ensure ? "ensure" : "delete", c.type, c.name, c.content,
                               planWord(std::optional<bool>(c.proxied)), planWord(std::optional<std::int64_t>(c.ttl)),
                               planWord(c.priority), p.before ? p.before->ID : "", p.before ? p.before->Content : ""});
  }
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return confirmDigest(views);
}

bj::value planJSON(const std::vector<PlannedChange>& plan) {
  bj::array out;
  out.reserve(plan.size());
  for (const auto& p : plan) {
    const Change& c = *p.change;
    bj::object e{{"op", opWord(p.op)}, {"type", c.type}, {"name", c.name}};
    if (c.op == Change::Op::Ensure) {
      e["content"] = c.content;
      e["ttl"] = c.ttl;
      e["proxied"] = c.proxied;
      if (c.priority) e["priority"] = *c.priority;
    } else if (p.before) {
      e["content"] = p.before->Content;
      e["ttl"] = p.before->TTL;
      e["proxied"] = p.before->Proxied;
    } else {
      e["content"] = c.content;
    }
    if (p.before) e["before"] = wholeJSON(*p.before);
    if (!p.id.empty()) e["id"] = p.id;
    out.push_back(std::move(e));
  }
  return out;
}

bool samePlan(const std::vector<PlannedChange>& planned, const std::vector<PlannedChange>& now) {
  if (planned.size() != now.size()) return false;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const auto& a = planned[i].before;
    const auto& b = now[i].before;
    if (planned[i].op != now[i].op || a.has_value() != b.has_value()) return false;
    if (a && (a->ID != b->ID || a->Content != b->Content || a->Proxied != b->Proxied || a->TTL != b->TTL)) {
      return false;
    }
  }
  return true;
}

}  // namespace zonewarden::dns
