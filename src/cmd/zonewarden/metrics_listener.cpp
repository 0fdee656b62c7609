#include "cmd/zonewarden/metrics_listener.hpp"

#include "core/log.hpp"
#include "http/metrics_endpoint.hpp"
#include "http/server.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::cmd {

void attachMetrics(const config::Config& cfg, mcp::Server& server) {
  if (cfg.Listen.Metrics.empty()) return;
  auto m = std::make_shared<metrics::Metrics>();
  // The server outlives its metrics' sources: they go with it.
  m->addSource([&server](metrics::Samples& out) {
    auto c = server.sessions().counts();
    constexpr std::string_view kName = "zonewarden_mcp_sessions";
    constexpr std::string_view kHelp = "MCP sessions open, by transport.";
    out.gauge(kName, kHelp, c.streamable, {{"transport", "streamable"}});
    out.gauge(kName, kHelp, c.legacy, {{"transport", "sse"}});
  });
  m->addSource(metrics::processSamples);
  server.Metrics = std::move(m);
}

core::Result<std::unique_ptr<http::Server>> openMetrics(const config::Config& cfg, mcp::Server& server) {
  if (!server.Metrics || cfg.Listen.Metrics.empty()) return nullptr;
  std::vector<std::string> names;
  for (const auto& t : server.Tools->List()) names.push_back(t.Name);
  server.Metrics->tools().bind(names);
  auto started = http::startMetricsServer(server.ioContext(), cfg.Listen.Metrics, server.Metrics);
  if (!started) return core::fail(started.error());
  core::logf("metrics: serving GET %s on %s", http::kMetricsPath, started->second);
  return std::move(started->first);
}

}  // namespace zonewarden::cmd
