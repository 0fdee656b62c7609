/*
 * Attaches the configured audit trail to the server: it loads the key, requires the trail to reach
 * the head kept in the state directory, and installs a keeper that saves each new head there. The
 * returned HeadLog logs the head at start, every period when it has moved, and once more on
 * destruction.
 */
#include "cmd/zonewarden/audit_trail.hpp"

#include "audit/entry.hpp"
#include "audit/head_file.hpp"
#include "audit/trail.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace zonewarden::cmd {

HeadLog::HeadLog(std::shared_ptr<audit::Sink> sink, std::chrono::nanoseconds every) : sink_(std::move(sink)) {
  sink_->LogHead();
  // The ticker wakes every `every` and logs only a moved head, until stop_ is set.
  ticker_ = std::thread([this, every] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, every, [this] { return stop_; })) sink_->LogHeadIfMoved();
  });
}

HeadLog::~HeadLog() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so the wait predicate sees it.
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the final LogHead, so the ticker no longer uses sink_.
  ticker_.join();
  sink_->LogHead();
}

core::Result<std::unique_ptr<HeadLog>> attachAudit(const config::Config& cfg, mcp::Server& server) {
  const config::Audit& a = cfg.Audit;
  // No trail configured: a null HeadLog, and no audit is attached.
  if (a.Trail.empty()) return nullptr;
  auto key = audit::LoadKey(a.KeyFile);
  if (!key) return core::fail(key.error());
  // The last head kept in the state directory: the trail must reach it.
  const std::string headFile = core::fs::join(cfg.StateDir, audit::kHeadFileName);
  std::string seal = audit::sealKey(*key);
  auto kept = audit::LoadHead(headFile, seal);
  if (!kept) return core::fail(kept.error());
  auto sink = audit::OpenTrail(a.Trail, std::move(*key));
  if (!sink) return core::fail(sink.error());
  if (*kept) {
    if (auto ok = audit::ReachesHead(a.Trail, (*sink)->Head(), **kept, headFile); !ok) return core::fail(ok.error());
  }
  (*sink)->SetHeadKeeper([headFile, seal = std::move(seal)](const audit::Head& h) {
    // A failed save is only logged; the tool call is not affected.
    if (auto ok = audit::SaveHead(headFile, h, seal); !ok) {
      core::logf("audit: cannot keep the head in {}: {}", headFile, ok.error().message());
    }
  });
  server.Audit = *sink;
  server.AuditArgumentsFor = a.ArgumentsFor;
  server.AuditRefusesWrites = a.OnFailure == config::kOnFailureRefuseWrites;
  core::logf("audit: recording every tool call in {}{}", a.Trail,
             server.AuditRefusesWrites ? "; writing tools are refused if it fails" : "");
  return std::make_unique<HeadLog>(std::move(*sink), kHeadLogEvery);
}

core::Status checkAudit(const config::Config& cfg) {
  if (cfg.Audit.Trail.empty()) return {};
  return audit::Check(cfg.Audit.Trail, cfg.Audit.KeyFile);
}

}  // namespace zonewarden::cmd
