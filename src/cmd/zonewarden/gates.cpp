#include "cmd/zonewarden/gates.hpp"

#include <algorithm>
#include <array>

#include "core/format.hpp"
#include "core/log.hpp"
#include "identity/tiers.hpp"
#include "mcp/server.hpp"

namespace zonewarden::cmd {

namespace {

struct GateDir {
  std::string_view word;
  const std::string* dir;
  std::shared_ptr<auth::agents::TierRegistry> identity::Gates::*gate;
};

// Admin first, then write, then read.
std::array<GateDir, 3> gateDirs(const config::Config& cfg) {
  return {{{identity::kAdmin, &cfg.Tokens.AdminDir, &identity::Gates::Admin},
           {identity::kWrite, &cfg.Tokens.WriteDir, &identity::Gates::Write},
           {identity::kRead, &cfg.Tokens.ReadDir, &identity::Gates::Read}}};
}

// `in` without the tokens whose files are gone; the dropped agents are
// added to `dropped` as identity strings.
std::shared_ptr<identity::Gates> withoutGone(const config::Config& cfg, const identity::Gates& in,
                                             std::vector<std::string>& dropped) {
  auto out = std::make_shared<identity::Gates>(in);
  for (const auto& t : gateDirs(cfg)) {
    auto& gate = (*out).*(t.gate);
    if (!gate) continue;
    auto reg = gate->Current();
    if (!reg) continue;
    std::vector<std::string> names;
    auto kept = reg->WithoutGone(*t.dir, names);
    if (names.empty()) continue;
    for (const auto& n : names) dropped.push_back(std::string(t.word) + ":" + n);
    gate =
        std::make_shared<auth::agents::TierRegistry>(std::make_shared<const auth::agents::Registry>(std::move(kept)));
  }
  return out;
}

std::string commaList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

int agentsIn(const std::shared_ptr<auth::agents::TierRegistry>& g) { return g ? static_cast<int>(g->Len()) : 0; }

}  // namespace

core::Result<std::shared_ptr<identity::Gates>> loadGates(const config::Config& cfg, bool warn) {
  auto gates = identity::LoadGates(cfg.Tokens.AdminDir, cfg.Tokens.WriteDir, cfg.Tokens.ReadDir);
  if (!gates) return core::fail(gates.error());
  if (warn) {
    for (const auto& w : (*gates)->WeakTokenWarnings()) core::logLine(w);
  }
  return gates;
}

void reloadGates(const config::Config& cfg, identity::LiveGates& live, mcp::Server& server) {
  auto next = loadGates(cfg);
  std::vector<std::string> dropped;
  std::shared_ptr<const identity::Gates> put;
  if (next) {
    put = *next;
  } else {
    put = withoutGone(cfg, *live.Current(), dropped);
    if (dropped.empty()) {
      core::logf("zonewarden: SIGHUP: agent tokens not reloaded, the tokens in force stay: {}", next.error().message());
      return;
    }
  }
  const std::shared_ptr<const identity::Gates> old = live.Replace(put);
  // From here on admission refuses the old tokens; what they opened ends now.
  const std::vector<std::string> gone = old->Changed(*put);
  const int ended = server.sessions().endSessionsOf(
      [&gone](std::string_view identity) { return std::ranges::find(gone, identity) != gone.end(); });
  if (!next) {
    core::logf(
        "zonewarden: SIGHUP: agent tokens not reloaded: {}; the tokens in force stay, less {} whose file is "
        "gone ({}), {} session(s) ended",
        next.error().message(), dropped.size(), commaList(dropped), ended);
    return;
  }
  core::logf(
      "zonewarden: SIGHUP: agent tokens reloaded: {} admin, {} write, {} read; {} agent(s) gone or changed, "
      "{} session(s) ended",
      agentsIn(put->Admin), agentsIn(put->Write), agentsIn(put->Read), gone.size(), ended);
}

}  // namespace zonewarden::cmd
