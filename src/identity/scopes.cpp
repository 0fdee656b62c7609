#include "identity/scopes.hpp"

#include <boost/json/value.hpp>

#include <algorithm>

#include "auth/agents/name.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "identity/tiers.hpp"

namespace zonewarden::identity {

namespace bj = boost::json;
using core::fail;

const core::ErrorKind kScopeDenied{"scope: denied"};

namespace {

// Cloudflare's DNS record types.
constexpr std::string_view kRecordTypes[] = {"A",      "AAAA",  "CAA",   "CERT",  "CNAME",      "DNSKEY", "DS",
                                             "HTTPS",  "LOC",   "MX",    "NAPTR", "NS",         "OPENPGPKEY",
                                             "PTR",    "SMIMEA", "SRV",  "SSHFP", "SVCB",       "TLSA",   "TXT",
                                             "URI"};

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::ranges::find(list, v) != list.end();
}

std::string upper(std::string_view s) {
  std::string out(core::trimSpace(s));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Labels separated by single dots, none empty and none holding "*" or "@".
bool plainLabels(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  return s.find_first_of("*@") == std::string_view::npos;
}

// "@", plain labels, or "*." followed by plain labels.
bool wellFormedPattern(std::string_view p) {
  return p == "@" || plainLabels(p) || (p.starts_with("*.") && plainLabels(p.substr(2)));
}

// The list of strings at key, each put through form (which names its own
// refusals); nullopt for null.
core::Result<std::optional<std::vector<std::string>>> stringList(
    const bj::value& v, const std::string& key,
    const std::function<core::Result<std::string>(std::string_view)>& form) {
  if (v.is_null()) return std::nullopt;
  const auto* a = v.if_array();
  if (a == nullptr) return fail(fmt::format("{}: must be a list of strings", key));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const std::string at = fmt::format("{}[{}]", key, i);
    const auto* s = (*a)[i].if_string();
    if (s == nullptr) return fail(fmt::format("{}: must be a string", at));
    auto f = form(std::string_view(*s));
    if (!f) return fail(core::errorf("{}: {}", at, f.error()));
    if (!contains(out, *f)) out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace

bool knownRecordType(std::string_view type) { return std::ranges::find(kRecordTypes, type) != std::end(kRecordTypes); }

bool Scope::allowsZone(std::string_view zone) const { return !zones || contains(*zones, zone); }
bool Scope::allowsTool(std::string_view tool) const { return !tools || contains(*tools, tool); }
bool Scope::allowsType(std::string_view type) const { return !types || contains(*types, type); }

bool Scope::allowsName(std::string_view zone, std::string_view name) const {
  if (!names) return true;
  std::string_view rel;
  if (name == zone) {
    rel = "@";
  } else if (name.size() > zone.size() + 1 && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.') {
    rel = name.substr(0, name.size() - zone.size() - 1);
  } else {
    return false;
  }
  for (std::string_view p : *names) {
    if (p == rel) return true;
    if (!p.starts_with("*.")) continue;
    const std::string_view below = p.substr(1);  // ".rest"
    if (rel.size() > below.size() && rel.ends_with(below)) return true;
  }
  return false;
}

core::Result<Scopes> Scopes::parse(std::string_view section, const HostForm& host,
                                   const std::function<bool(std::string_view)>& isTool) {
  Scopes out;
  if (core::trimSpace(section).empty()) return out;
  auto v = core::json::parse(section);
  if (!v) return fail(core::errorf("scopes: {}", v.error()));
  if (v->is_null()) return out;
  const auto* top = v->if_object();
  if (top == nullptr) return fail(std::string("scopes: must be an object keyed by agent name"));

  const auto zoneForm = [&](std::string_view z) -> core::Result<std::string> {
    auto c = host(z);
    if (!c) return c;
    if (!plainLabels(*c)) return fail(fmt::format("zone {} is not a zone name", core::quoted(z)));
    return c;
  };
  const auto nameForm = [&](std::string_view n) -> core::Result<std::string> {
    auto c = host(n);
    if (!c) return c;
    if (!wellFormedPattern(*c)) {
      return fail(fmt::format("malformed name pattern {}: use \"@\", a name relative to the zone, or \"*.\" before one",
                              core::quoted(n)));
    }
    return c;
  };
  const auto typeForm = [](std::string_view t) -> core::Result<std::string> {
    std::string u = upper(t);
    if (!knownRecordType(u)) return fail(fmt::format("unknown record type {}", core::quoted(t)));
    return u;
  };
  const auto toolForm = [&](std::string_view t) -> core::Result<std::string> {
    if (!isTool(t)) return fail(fmt::format("unknown tool {}", core::quoted(t)));
    return std::string(t);
  };

  for (const auto& m : *top) {
    const std::string agent(m.key());
    const std::string key = "scopes." + agent;
    if (auto ok = auth::agents::ValidateName(agent); !ok) return fail(core::errorf("{}: {}", key, ok.error()));
    if (m.value().is_null()) continue;
    const auto* fields = m.value().if_object();
    if (fields == nullptr) return fail(fmt::format("{}: must be an object of zones, names, types and tools", key));
    Scope s;
    struct List {
      std::string_view name;
      std::optional<std::vector<std::string>>* out;
      std::function<core::Result<std::string>(std::string_view)> form;
    };
    const List lists[] = {{"zones", &s.zones, zoneForm},
                          {"names", &s.names, nameForm},
                          {"types", &s.types, typeForm},
                          {"tools", &s.tools, toolForm}};
    for (const auto& f : *fields) {
      const auto* l = std::ranges::find_if(lists, [&](const List& x) { return core::equalFold(x.name, f.key()); });
      // A misspelt list would silently allow everything of its kind.
      if (l == std::end(lists)) {
        return fail(
            fmt::format("{}.{}: unknown key: use zones, names, types or tools", key, std::string_view(f.key())));
      }
      auto list = stringList(f.value(), key + "." + std::string(l->name), l->form);
      if (!list) return fail(list.error());
      *l->out = std::move(*list);
    }
    out.byAgent_.insert_or_assign(agent, std::move(s));
  }
  return out;
}

core::Status Scopes::bindAgents(std::span<const std::string> agents) {
  std::set<std::string, std::less<>> known(agents.begin(), agents.end());
  for (const auto& [agent, scope] : byAgent_) {
    if (!known.contains(agent)) {
      return fail(
          fmt::format("scopes.{}: no agent of that name holds a token -- issue its token or remove the scope", agent));
    }
  }
  agents_ = std::move(known);
  return {};
}

const Scope* Scopes::of(std::string_view identity) const {
  // Allowed nothing: an agent this set was not judged with.
  static const Scope kNothing{std::vector<std::string>{}, std::vector<std::string>{}, std::vector<std::string>{},
                              std::vector<std::string>{}};
  auto split = Split(identity);
  const std::string_view agent = split ? std::string_view(split->Slug) : std::string_view();
  if (auto it = byAgent_.find(agent); it != byAgent_.end()) return &it->second;
  if (agents_ && !agents_->contains(agent)) return &kNothing;
  return nullptr;
}

core::Status Scopes::check(std::string_view identity, const Access& a) const {
  const Scope* s = of(identity);
  if (s == nullptr) return {};
  auto split = Split(identity);
  const std::string agent = split ? split->Slug : std::string(core::trimSpace(identity));
  auto refuse = [&](std::string what) { return fail(core::Error(kScopeDenied, "agent " + agent + " may not " + what)); };
  if (!a.zone.empty() && !s->allowsZone(a.zone)) return refuse(fmt::format("use zone {}", a.zone));
  if (!s->allowsTool(a.tool)) return refuse(fmt::format("call {}", a.tool));
  for (std::string_view t : a.types) {
    if (!s->allowsType(t)) return refuse(fmt::format("write {} records", t));
  }
  if (!a.name.empty() && !s->allowsName(a.zone, a.name)) return refuse(fmt::format("write {}", a.name));
  return {};
}

bool Scopes::mayCall(std::string_view identity, std::string_view tool) const {
  const Scope* s = of(identity);
  return s == nullptr || s->allowsTool(tool);
}

bool Scopes::mayUseZone(std::string_view identity, std::string_view zone) const {
  const Scope* s = of(identity);
  return s == nullptr || s->allowsZone(zone);
}

std::shared_ptr<const Scopes> LiveScopes::Current() const {
  std::lock_guard lock(mu_);
  return s_;
}

void LiveScopes::Replace(std::shared_ptr<const Scopes> next) {
  std::lock_guard lock(mu_);
  s_ = std::move(next);
}

std::string describe(const Scope* s) {
  if (s == nullptr) return "-";
  std::string out;
  for (auto [name, list] : {std::pair{"zones", &s->zones}, std::pair{"names", &s->names},
                            std::pair{"types", &s->types}, std::pair{"tools", &s->tools}}) {
    if (!*list) continue;
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    if ((*list)->empty()) out += "none";
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      if (i > 0) out += ',';
      out += (**list)[i];
    }
  }
  return out.empty() ? "-" : out;
}

}  // namespace zonewarden::identity
