#include "cmd/zonewarden/metrics_listener.hpp"

#include <boost/asio/io_context.hpp>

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

MetricsListener::MetricsListener(std::unique_ptr<boost::asio::io_context> io, std::unique_ptr<http::Server> srv)
    : io_(std::move(io)), srv_(std::move(srv)) {
  thread_ = std::thread([this] {
    if (auto st = srv_->serve(); !st) core::logf("metrics: listener stopped: {}", st.error().message());
  });
}

MetricsListener::~MetricsListener() {
  srv_->shutdown();
  thread_.join();
  srv_.reset();  // before the I/O context it runs on
}

core::Result<std::unique_ptr<MetricsListener>> openMetrics(const config::Config& cfg, mcp::Server& server) {
  if (!server.Metrics || cfg.Listen.Metrics.empty()) return nullptr;
  std::vector<std::string> names;
  for (const auto& t : server.Tools->List()) names.push_back(t.Name);
  server.Metrics->tools().bind(names);
  auto io = std::make_unique<boost::asio::io_context>(1);
  auto started = http::startMetricsServer(*io, cfg.Listen.Metrics, server.Metrics);
  if (!started) return core::fail(started.error());
  core::logf("metrics: serving GET {} on {}", http::kMetricsPath, started->second);
  return std::make_unique<MetricsListener>(std::move(io), std::move(started->first));
}

}  // namespace zonewarden::cmd
