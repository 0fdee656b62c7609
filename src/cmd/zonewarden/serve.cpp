#include <ostream>

#include "cmd/zonewarden/commands.hpp"
#include "cmd/zonewarden/find_config.hpp"
#include "cmd/zonewarden/signals.hpp"
#include "config/config.hpp"
#include "core/flags.hpp"
#include "core/log.hpp"

#include "app/app.hpp"
#include "build_settings.hpp"
#include "cmd/zonewarden/audit_trail.hpp"
#include "cmd/zonewarden/metrics_listener.hpp"
#include "contact/contact.hpp"
#include "dns/install.hpp"
#include "identity/gates.hpp"
#include "mcp/server.hpp"
#include "runtime/file.hpp"

namespace zonewarden::cmd {

namespace {

core::Result<std::shared_ptr<identity::Gates>> loadGates(const config::Config& cfg);

// What calls in flight get to finish when the service is asked to stop:
// the Cloudflare API's own limit for one request.
constexpr auto kStopGrace = std::chrono::seconds(10);

struct ServeOptions {
  std::string configPath;
  bool checkConfig = false;
};

// The start-up sequence. Each step either succeeds or ends the command
// with its message and status 1; nothing is retried.
int serve(const ServeOptions& opt, const IO& io, const ServeExtra& extra) {
  // Find the configuration.
  std::string path = findConfig(opt.configPath, io.getenv);
  if (path.empty()) return failed(io, "no config.json found; pass -config");

  // Load and validate it.
  auto cfg = config::Load(path);
  if (!cfg) return failed(io, cfg.error());

  // -check-config looks at nothing else: not the runtime state, not the
  // token directories.
  if (opt.checkConfig) {
    // The audit section's key file and trail: checked, never created.
    if (auto st = checkAudit(*cfg); !st) return failed(io, st.error());
    // The "cloudflare" section, as the DNS tools will read it.
    if (auto st = dns::readSettings(path); !st) return failed(io, st.error());
    io.out << "config ok\n" << std::flush;
    return 0;
  }

  // The runtime overlay (defaults when the file does not exist).
  auto state = runtime::Load(cfg->RuntimePath());
  if (!state) return failed(io, state.error());

  auto gates = loadGates(*cfg);
  if (!gates) return failed(io, gates.error());

  auto app = app::New(&*cfg, &*state, *gates);
  if (!app) return failed(io, app.error());
  mcp::Server& server = *(*app)->Server;
  server.ServerInfo["name"] = "zone-warden";
  server.ServerInfo["version"] = std::string(build::kVersion);

  if (auto st = contact::Install(&server); !st) return failed(io, st.error());

  // Metrics before the tools that count into them.
  attachMetrics(*cfg, server);

  // The DNS tools read their own section of the file, given `path` exactly
  // as found.
  if (auto st = dns::Install(&server, path); !st) return failed(io, st.error());

  if (extra) {
    if (auto st = extra(server); !st) return failed(io, st.error());
  }

  // The operator's audit trail, when config.json names one: opened last,
  // just before serving, with its chain continued.
  auto headLog = attachAudit(*cfg, server);
  if (!headLog) return failed(io, headLog.error());

  // The metrics listener, when configured: served from now until serving
  // ends.
  auto metricsSrv = openMetrics(*cfg, server);
  if (!metricsSrv) return failed(io, metricsSrv.error());

  SignalWatch signals(server, kStopGrace);
  if (auto st = server.ListenAndServe(); !st) return failed(io, st.error());
  return 0;
}

}  // namespace

namespace {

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

}  // namespace

int failed(const IO& io, std::string_view message) {
  io.err << message << '\n' << std::flush;
  return 1;
}

int runServe(const std::vector<std::string>& args, const IO& io, const ServeExtra& extra) {
  ServeOptions opt;
  core::flags::FlagSet flags("zonewarden");
  flags.setOutput(io.err);
  flags.stringVar(opt.configPath, "config", "", "operator config.json");
  flags.boolVar(opt.checkConfig, "check-config", false, "validate config.json and exit");
  // The parser has already written its message and usage.
  if (!flags.parse(args)) return 2;
  // Words after the flags are ignored.
  return serve(opt, io, extra);
}

}  // namespace zonewarden::cmd
