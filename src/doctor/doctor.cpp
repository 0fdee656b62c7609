#include "doctor/doctor.hpp"

#include <ostream>

#include "audit/trail.hpp"
#include "config/config.hpp"
#include "core/flags.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "dns/settings.hpp"
#include "identity/gates.hpp"
#include "mcp/transport_security.hpp"
#include "runtime/file.hpp"

namespace zonewarden::doctor {

Report Run(const std::string& path, const ConfigCheck& extra) {
  Report r;
  r.ConfigPath = path;
  auto cfg = config::Load(path);
  if (!cfg) {
    r.Error = cfg.error().message();
    return r;
  }
  auto state = runtime::Load(cfg->RuntimePath());
  if (!state) {
    r.Error = state.error().message();
    return r;
  }
  if (const auto& ca = cfg->Listen.ClientCA; !ca.empty()) {
    if (auto pool = mcp::clientCAPool(ca); !pool) {
      r.Error = pool.error().message();
      return r;
    }
  }
  if (const auto& key = cfg->Listen.TLSKey; !key.empty()) {
    if (auto st = mcp::checkTLSKey(key); !st) {
      r.Error = st.error().message();
      return r;
    }
  }
  // The DNS tools' budget, as start-up reads and checks it.
  auto dnsSettings = dns::readSettings(path);
  if (!dnsSettings) {
    r.Error = dnsSettings.error().message();
    return r;
  }
  if (const auto& b = dnsSettings->Budget; dnsSettings->BudgetGiven) {
    r.Budget = Report::CloudflareBudget{b.requests, b.seconds, b.agentShare};
  }
  if (extra) {
    if (auto st = extra(path, *cfg); !st) {
      r.Error = st.error().message();
      return r;
    }
  }
  r.Metrics = cfg->Listen.Metrics;
  // The token directories as start-up and a reload judge them: whatever
  // would stop either makes the installation unhealthy.
  auto gates = identity::LoadGates(cfg->Tokens.AdminDir, cfg->Tokens.WriteDir, cfg->Tokens.ReadDir);
  if (!gates) {
    r.Error = gates.error().message();
    return r;
  }
  r.Warnings = (*gates)->WeakTokenWarnings();
  if (const auto& a = cfg->Audit; !a.Trail.empty()) {
    r.Audit = AuditReport{a.Trail, a.KeyFile, false};
    if (auto st = audit::Check(a.Trail, a.KeyFile); !st) {
      r.Error = st.error().message();
      return r;
    }
    r.Audit->Ok = true;
  }
  r.Healthy = true;
  r.RuntimeComplete = state->Setup.Complete;
  return r;
}

std::string encode(const Report& r) {
  std::string out;
  core::json::Writer w(out);
  w.beginObject();
  w.member("healthy", r.Healthy);
  w.member("config_path", r.ConfigPath);
  w.member("runtime_complete", r.RuntimeComplete);
  w.memberIfSet("error", r.Error);
  if (r.Audit) {
    w.beginObject("audit");
    w.member("trail", r.Audit->Trail);
    w.member("key_file", r.Audit->KeyFile);
    w.member("ok", r.Audit->Ok);
    w.endObject();
  }
  if (r.Budget) {
    w.beginObject("cloudflare_budget");
    w.member("requests", r.Budget->Requests);
    w.member("seconds", r.Budget->Seconds);
    w.member("agent_share", r.Budget->AgentShare);
    w.endObject();
  }
  w.memberIfSet("metrics", r.Metrics);
  if (!r.Warnings.empty()) {
    w.beginArray("warnings");
    for (const auto& m : r.Warnings) w.string(m);
    w.endArray();
  }
  w.endObject();
  return out;
}

namespace {

std::string fmtShare(double share) {
  std::string s = std::to_string(share);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string textLine(const Report& r) {
  if (!r.Healthy) return "unhealthy: " + r.Error;
  std::string line = r.RuntimeComplete ? "healthy: setup complete" : "healthy: waiting for admin wizard";
  if (r.Audit) line += "; audit trail " + r.Audit->Trail + " ok";
  if (r.Budget) {
    line += fmt::format("; cloudflare budget {} requests per {} s, agent share {}", r.Budget->Requests,
                        r.Budget->Seconds, fmtShare(r.Budget->AgentShare));
  }
  if (!r.Metrics.empty()) line += "; metrics on http://" + r.Metrics + "/metrics";
  return line;
}

}  // namespace

int runDoctor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const ConfigCheck& extra) {
  std::string configPath;
  bool asJSON = false;
  core::flags::FlagSet flagSet("doctor");
  flagSet.setOutput(err);
  flagSet.stringVar(configPath, "config", "", "operator config.json");
  flagSet.boolVar(asJSON, "json", false, "JSON report");
  if (!flagSet.parse(args)) return 2;
  if (configPath.empty()) {
    err << "doctor requires -config\n";
    return 2;
  }

  Report r = Run(configPath, extra);
  if (asJSON) {
    out << encode(r) << '\n';
    out.flush();
    if (!out) {
      err << "doctor: writing the JSON report failed\n";
      return 1;
    }
  } else {
    out << textLine(r) << '\n';
    for (const auto& m : r.Warnings) out << m << '\n';
  }
  return r.Healthy ? 0 : 1;
}

}  // namespace zonewarden::doctor
