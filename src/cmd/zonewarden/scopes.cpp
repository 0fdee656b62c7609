#include "cmd/zonewarden/scopes.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "dns/install.hpp"
#include "dns/names.hpp"

namespace zonewarden::cmd {

bool knownTool(std::string_view tool) {
  for (const auto& names : {app::baseToolNames(), dns::toolNames()}) {
    if (std::ranges::find(names, tool) != names.end()) return true;
  }
  return false;
}

std::vector<std::string> agentNames(const identity::Gates& gates) {
  std::vector<std::string> out;
  for (const auto* tier : {gates.Admin.get(), gates.Write.get(), gates.Read.get()}) {
    if (tier == nullptr) continue;
    const auto& names = tier->Current()->Names();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

core::Result<identity::Scopes> loadScopes(const std::string& path, const config::Config& cfg,
                                          const std::vector<std::string>* agents) {
  auto s = identity::Scopes::parse(cfg.Scopes, dns::asciiHost, knownTool);
  if (!s) return core::fail(core::errorf("config {}: {}", path, s.error()));
  if (agents != nullptr) {
    if (auto ok = s->bindAgents(*agents); !ok) return core::fail(core::errorf("config {}: {}", path, ok.error()));
  }
  return s;
}

core::Status checkScopes(const std::string& path, const config::Config& cfg) {
  identity::Gates g;
  bool all = true;
  for (auto [dir, gate] : {std::pair{&cfg.Tokens.AdminDir, &g.Admin}, std::pair{&cfg.Tokens.WriteDir, &g.Write},
                           std::pair{&cfg.Tokens.ReadDir, &g.Read}}) {
    auto live = identity::LoadDir(*dir);
    if (live) *gate = std::move(*live);
    all = all && live.has_value();
  }
  const std::vector<std::string> agents = agentNames(g);
  auto s = loadScopes(path, cfg, all ? &agents : nullptr);
  if (!s) return core::fail(std::move(s.error()));
  return {};
}

void reloadScopes(const std::string& path, const identity::Gates& gates, identity::LiveScopes& live) {
  auto cfg = config::Load(path);
  const std::vector<std::string> agents = agentNames(gates);
  auto next = cfg ? loadScopes(path, *cfg, &agents) : core::Result<identity::Scopes>(core::fail(cfg.error()));
  if (!next) {
    core::logf(
        "zonewarden: SIGHUP: scopes not reloaded, the scopes in force stay (agents they were not loaded with "
        "may do nothing): {}",
        next.error().message());
    return;
  }
  const std::size_t scoped = next->all().size();
  live.Replace(std::make_shared<const identity::Scopes>(std::move(*next)));
  core::logf("zonewarden: SIGHUP: scopes reloaded: {} agent(s) scoped", scoped);
}

}  // namespace zonewarden::cmd
