#include "cmd/zonewarden/audit_trail.hpp"

#include "audit/trail.hpp"
#include "core/log.hpp"

namespace zonewarden::cmd {

core::Status attachAudit(const config::Config& cfg, mcp::Server& server) {
  const config::Audit& a = cfg.Audit;
  if (a.Trail.empty()) return {};
  auto key = audit::LoadKey(a.KeyFile);
  if (!key) return core::fail(key.error());
  auto sink = audit::OpenTrail(a.Trail, std::move(*key));
  if (!sink) return core::fail(sink.error());
  server.Audit = std::move(*sink);
  server.AuditArgumentsFor = a.ArgumentsFor;
  core::logf("audit: recording every tool call in %s", a.Trail);
  return {};
}

core::Status checkAudit(const config::Config& cfg) {
  if (cfg.Audit.Trail.empty()) return {};
  return audit::Check(cfg.Audit.Trail, cfg.Audit.KeyFile);
}

}  // namespace zonewarden::cmd
