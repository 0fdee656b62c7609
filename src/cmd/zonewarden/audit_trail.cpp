#include "cmd/zonewarden/audit_trail.hpp"

#include "audit/trail.hpp"
#include "core/log.hpp"

namespace zonewarden::cmd {

HeadLog::HeadLog(std::shared_ptr<audit::Sink> sink, std::chrono::nanoseconds every) : sink_(std::move(sink)) {
  sink_->LogHead();
  ticker_ = std::thread([this, every] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, every, [this] { return stop_; })) sink_->LogHeadIfMoved();
  });
}

HeadLog::~HeadLog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  ticker_.join();
  sink_->LogHead();
}

core::Result<std::unique_ptr<HeadLog>> attachAudit(const config::Config& cfg, mcp::Server& server) {
  const config::Audit& a = cfg.Audit;
  if (a.Trail.empty()) return nullptr;
  auto key = audit::LoadKey(a.KeyFile);
  if (!key) return core::fail(key.error());
  auto sink = audit::OpenTrail(a.Trail, std::move(*key));
  if (!sink) return core::fail(sink.error());
  server.Audit = *sink;
  server.AuditArgumentsFor = a.ArgumentsFor;
  server.AuditRefusesWrites = a.OnFailure == config::kOnFailureRefuseWrites;
  core::logf("audit: recording every tool call in %s%s", a.Trail,
             server.AuditRefusesWrites ? "; writing tools are refused if it fails" : "");
  return std::make_unique<HeadLog>(std::move(*sink), kHeadLogEvery);
}

core::Status checkAudit(const config::Config& cfg) {
  if (cfg.Audit.Trail.empty()) return {};
  return audit::Check(cfg.Audit.Trail, cfg.Audit.KeyFile);
}

}  // namespace zonewarden::cmd
