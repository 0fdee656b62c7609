// `zonewarden token issue|list|revoke`: the agent tokens of every tier, in
// the directories config.json names. Issuing goes through the same steps as
// bootstrap-admin (the secret only ever lands in a new 0600 file), listing
// loads the directories under the checks start-up makes and shows only what
// admission records about a caller, and nothing changes the running service
// until it is told to reload.
#include <array>
#include <ctime>
#include <ostream>

#include "auth/agents/dir_checks.hpp"
#include "auth/agents/issue.hpp"
#include "auth/agents/name.hpp"
#include "auth/agents/registry.hpp"
#include "bootstrap/bootstrap.hpp"
#include "cmd/zonewarden/commands.hpp"
#include "cmd/zonewarden/gates.hpp"
#include "cmd/zonewarden/scopes.hpp"
#include "config/config.hpp"
#include "core/flags.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "identity/gates.hpp"
#include "identity/tiers.hpp"

namespace zonewarden::cmd {

namespace {

constexpr std::string_view kUsage = "token requires a sub-command: issue, list or revoke";
constexpr std::string_view kReload =
    "next: reload zonewarden (SIGHUP: service zonewarden reload, or systemctl reload zonewarden) or restart it; ";

struct TierDir {
  std::string_view tier;
  const std::string* dir;
};

// The tiers from the highest down, with their configured directories.
std::array<TierDir, 3> tierDirs(const config::Config& cfg) {
  return {TierDir{identity::kAdmin, &cfg.Tokens.AdminDir}, TierDir{identity::kWrite, &cfg.Tokens.WriteDir},
          TierDir{identity::kRead, &cfg.Tokens.ReadDir}};
}

// The directory of one tier; blank when config.json leaves it out.
core::Result<std::string> dirOf(const config::Config& cfg, std::string_view tier, std::string_view path) {
  for (const auto& t : tierDirs(cfg)) {
    if (t.tier != tier) continue;
    std::string dir(core::trimSpace(*t.dir));
    if (dir.empty()) return core::fail(fmt::format("tokens.{}_dir is not set in {}", tier, path));
    return dir;
  }
  return core::fail(fmt::format("unknown tier {}: use read, write or admin", core::quoted(tier)));
}

std::string tokenFile(std::string_view name) { return std::string(name) + std::string(auth::agents::kTokenSuffix); }

// An agent has one name and one tier: a name another tier's directory holds
// is refused (the agent's own tier refuses it on issuing).
core::Status nameFree(const config::Config& cfg, std::string_view tier, std::string_view name) {
  for (const auto& t : tierDirs(cfg)) {
    const std::string_view dir = core::trimSpace(*t.dir);
    if (t.tier == tier || dir.empty()) continue;
    if (core::fs::lstat(core::fs::join(dir, tokenFile(name)))) {
      return core::fail(
          fmt::format("agent {} already holds a token of the {} tier ({}); an agent holds one tier -- "
                      "revoke that token first to move the agent",
                      core::quoted(name), t.tier, dir));
    }
  }
  return {};
}

// Whether the admin directory holds a token file besides the agent's own.
core::Result<bool> otherAdmin(const std::string& dir, std::string_view name) {
  auto checked = auth::agents::checkRegistryDir(dir);
  if (!checked) return core::fail(std::move(checked.error()));
  auto entries = core::fs::listDir(checked->fd.get());
  if (!entries) return core::fail(core::errorf("agent token directory {}: {}", dir, entries.error()));
  for (const auto& e : *entries) {
    if (e.ends_with(auth::agents::kTokenSuffix) && e != tokenFile(name)) return true;
  }
  return false;
}

std::string utcTime(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int usageError(const IO& io, std::string_view message) {
  io.err << message << '\n' << std::flush;
  return 2;
}

// What issue and revoke act on: one agent of one tier.
struct Target {
  std::string configPath, tier, name, out;
  config::Config cfg;
  std::string dir;  // the tier's directory
};

// Parses the flags (-out only for issue), loads config.json and checks the
// name. 0 when the target is complete, else the exit status (its message
// written).
int target(const std::vector<std::string>& args, const IO& io, std::string_view cmd, bool withOut, Target& t) {
  core::flags::FlagSet fs("token " + std::string(cmd));
  fs.setOutput(io.err);
  fs.stringVar(t.configPath, "config", "", "operator config.json");
  fs.stringVar(t.tier, "tier", "", "read, write or admin");
  fs.stringVar(t.name, "name", "", "agent slug");
  if (withOut) fs.stringVar(t.out, "out", "", "0600 file to receive the secret (created, not printed)");
  if (!fs.parse(args)) return 2;
  if (t.configPath.empty() || t.tier.empty() || t.name.empty() || (withOut && t.out.empty())) {
    return usageError(io, fmt::format("token {} requires -config, -tier, -name{}", cmd, withOut ? " and -out" : ""));
  }
  if (identity::Rank(t.tier) == 0) {
    return usageError(io, fmt::format("unknown tier {}: use read, write or admin", core::quoted(t.tier)));
  }
  auto cfg = config::Load(t.configPath);
  if (!cfg) return failed(io, cfg.error());
  t.cfg = std::move(*cfg);
  auto dir = dirOf(t.cfg, t.tier, t.configPath);
  if (!dir) return failed(io, dir.error());
  t.dir = std::move(*dir);
  if (auto ok = auth::agents::ValidateName(t.name); !ok) return failed(io, ok.error());
  return 0;
}

int issue(const std::vector<std::string>& args, const IO& io) {
  Target t;
  if (int st = target(args, io, "issue", true, t); st != 0) return st;
  if (auto ok = nameFree(t.cfg, t.tier, t.name); !ok) return failed(io, ok.error());
  if (auto ok = bootstrap::Issue(t.dir, t.name, t.out); !ok) return failed(io, ok.error());
  io.out << t.out << '\n' << kReload << t.tier << ':' << t.name << " is admitted from then on\n" << std::flush;
  return 0;
}

int revoke(const std::vector<std::string>& args, const IO& io) {
  Target t;
  if (int st = target(args, io, "revoke", false, t); st != 0) return st;
  if (t.tier == identity::kAdmin) {
    // zonewarden does not start, nor reload, without an admin token.
    auto other = otherAdmin(t.dir, t.name);
    if (!other) return failed(io, other.error());
    if (!*other) {
      return failed(io, fmt::format("refusing to revoke {}: it is the last admin token, and zonewarden does not "
                                    "start without one -- issue another admin token first",
                                    core::quoted(t.name)));
    }
  }
  if (auto ok = auth::agents::Revoke(t.dir, t.name); !ok) return failed(io, ok.error());
  io.out << "revoked " << t.tier << ':' << t.name << '\n'
         << kReload << t.tier << ':' << t.name << " is refused from then on and its sessions end\n";
  // The directories as the next reload will read them: a reload that fails
  // still takes this token away, but puts no other change in force.
  if (auto next = loadGates(t.cfg, false); !next) {
    io.out << "warning: the next reload will fail: " << next.error().message() << " -- it still refuses " << t.tier
           << ':' << t.name << ", but reads no other change until that is fixed\n";
  }
  io.out << std::flush;
  return 0;
}

struct Row {
  std::string_view tier;
  std::string name;
  auth::agents::AgentFile file;
  const identity::Scope* scope = nullptr;  // null: unscoped
};

// "scope": null for an unscoped agent, else its four lists (null: all).
void writeScope(core::json::Writer& w, const identity::Scope* s) {
  w.key("scope");
  if (s == nullptr) {
    w.null();
    return;
  }
  w.beginObject();
  for (auto [name, list] : {std::pair{"zones", &s->zones}, std::pair{"names", &s->names},
                            std::pair{"types", &s->types}, std::pair{"tools", &s->tools}}) {
    w.key(name);
    if (!*list) {
      w.null();
      continue;
    }
    w.beginArray();
    for (const auto& v : **list) w.string(v);
    w.endArray();
  }
  w.endObject();
}

void writeJSON(const std::vector<Row>& rows, std::ostream& out) {
  std::string s;
  core::json::Writer w(s);
  w.beginObject();
  w.beginArray("agents");
  for (const auto& r : rows) {
    w.beginObject();
    w.member("tier", r.tier);
    w.member("name", r.name);
    w.member("token_id", r.file.tokenID);
    w.member("fingerprint", r.file.fingerprint);
    w.member("mode", fmt::format("{:#o}", r.file.mode));
    w.member("modified", utcTime(r.file.mtime));
    writeScope(w, r.scope);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  out << s << '\n';
}

void writeText(const std::vector<Row>& rows, std::ostream& out) {
  std::vector<std::array<std::string, 7>> lines{
      {"TIER", "NAME", "TOKEN-ID", "FINGERPRINT", "MODE", "MODIFIED", "SCOPE"}};
  for (const auto& r : rows) {
    lines.push_back({std::string(r.tier), r.name, r.file.tokenID.empty() ? "-" : r.file.tokenID, r.file.fingerprint,
                     fmt::format("{:#o}", r.file.mode), utcTime(r.file.mtime), identity::describe(r.scope)});
  }
  std::array<std::size_t, 7> width{};
  for (const auto& l : lines) {
    for (std::size_t i = 0; i < l.size(); ++i) width[i] = std::max(width[i], l[i].size());
  }
  for (const auto& l : lines) {
    std::string line;
    for (std::size_t i = 0; i < l.size(); ++i) {
      line += l[i];
      if (i + 1 < l.size()) line.append(width[i] - l[i].size() + 2, ' ');
    }
    out << line << '\n';
  }
}

int list(const std::vector<std::string>& args, const IO& io) {
  std::string configPath;
  bool asJSON = false;
  core::flags::FlagSet fs("token list");
  fs.setOutput(io.err);
  fs.stringVar(configPath, "config", "", "operator config.json");
  fs.boolVar(asJSON, "json", false, "JSON list");
  if (!fs.parse(args)) return 2;
  if (configPath.empty()) return usageError(io, "token list requires -config");
  auto cfg = config::Load(configPath);
  if (!cfg) return failed(io, cfg.error());

  // Each agent's scope as config.json gives it; a section that would stop
  // the start is reported and the agents are listed without it.
  int status = 0;
  auto scopes = loadScopes(configPath, *cfg, nullptr);
  if (!scopes) status = failed(io, scopes.error());
  // Each directory as start-up loads it; one that would stop the start is
  // reported and the others are still listed.
  std::vector<Row> rows;
  for (const auto& t : tierDirs(*cfg)) {
    auto live = identity::LoadDir(*t.dir);
    if (!live) {
      status = failed(io, live.error());
      continue;
    }
    if (!*live) continue;
    auto reg = (*live)->Current();
    for (std::size_t i = 0; i < reg->Len(); ++i) {
      const std::string& name = reg->Names()[i];
      const identity::Scope* scope = scopes ? scopes->of(std::string(t.tier) + ":" + name) : nullptr;
      rows.push_back({t.tier, name, reg->Files()[i], scope});
    }
  }
  if (asJSON) {
    writeJSON(rows, io.out);
  } else {
    writeText(rows, io.out);
  }
  io.out.flush();
  return status;
}

}  // namespace

int runToken(const std::vector<std::string>& args, const IO& io) {
  if (args.empty()) return usageError(io, kUsage);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "issue") return issue(rest, io);
  if (args[0] == "list") return list(rest, io);
  if (args[0] == "revoke") return revoke(rest, io);
  return usageError(io, kUsage);
}

}  // namespace zonewarden::cmd
