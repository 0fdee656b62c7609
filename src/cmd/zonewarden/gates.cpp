#include "cmd/zonewarden/gates.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "mcp/server.hpp"

namespace zonewarden::cmd {

core::Result<std::shared_ptr<identity::Gates>> loadGates(const config::Config& cfg) {
  auto gates = std::make_shared<identity::Gates>();
  // Admin first, then write, then read; the first error ends the step.
  const std::pair<const std::string*, std::shared_ptr<auth::agents::Live>*> tiers[] = {
      {&cfg.Tokens.AdminDir, &gates->Admin},
      {&cfg.Tokens.WriteDir, &gates->Write},
      {&cfg.Tokens.ReadDir, &gates->Read},
  };
  for (const auto& [dir, gate] : tiers) {
    auto live = identity::LoadDir(*dir);
    if (!live) return core::fail(live.error());
    *gate = std::move(*live);
  }
  if (!gates->Admin) return core::fail("no admin tokens; run: zonewarden bootstrap-admin");
  if (auto st = gates->CheckDistinct(); !st) return core::fail(st.error());
  for (const auto& w : gates->WeakTokenWarnings()) core::logLine(w);
  return gates;
}

void reloadGates(const config::Config& cfg, identity::LiveGates& live, mcp::Server& server) {
  auto next = loadGates(cfg);
  if (!next) {
    core::logf("zonewarden: SIGHUP: agent tokens not reloaded, the tokens in force stay: %s", next.error().message());
    return;
  }
  const std::shared_ptr<const identity::Gates> old = live.Replace(*next);
  // From here on admission refuses the old tokens; what they opened ends now.
  const std::vector<std::string> gone = old->Changed(**next);
  const int ended = server.sessions().endSessionsOf(
      [&gone](std::string_view identity) { return std::ranges::find(gone, identity) != gone.end(); });
  const auto count = [](const std::shared_ptr<auth::agents::Live>& g) { return g ? g->Len() : 0; };
  core::logf("zonewarden: SIGHUP: agent tokens reloaded: %d admin, %d write, %d read; %d agent(s) gone or changed, "
             "%d session(s) ended",
             count((*next)->Admin), count((*next)->Write), count((*next)->Read), gone.size(), ended);
}

}  // namespace zonewarden::cmd
