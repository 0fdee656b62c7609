#include "http/metrics_endpoint.hpp"

#include <exception>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::http {

namespace {

bool loopbackIp(std::string_view hostport) {
  auto hp = core::net::splitHostPort(hostport);
  auto ip = hp ? core::net::parseIp(hp->host) : std::nullopt;
  return ip && ip->isLoopback();
}

}  // namespace

Handler metricsHandler(std::shared_ptr<const metrics::Metrics> m) {
  Router r;
  r.handle("GET", kMetricsPath, [m = std::move(m)](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    std::string text;
    try {
      text = m->render();
    } catch (const std::exception& e) {
      core::logf("metrics: cannot render: %s", e.what());
      textError(w, 500, "metrics unavailable");
      co_return;
    }
    w.header().set("Content-Type", metrics::kContentType);
    w.write(text);
  });
  return r.handler();
}

core::Result<std::pair<std::unique_ptr<Server>, std::string>> startMetricsServer(
    boost::asio::io_context& ioc, std::string_view hostport, std::shared_ptr<const metrics::Metrics> m) {
  auto refuse = [&](std::string_view addr) {
    return core::fail(core::format("metrics: %q is not a loopback address; the metrics listener has no token", addr));
  };
  if (!loopbackIp(hostport)) return refuse(hostport);
  ServerOptions options;
  options.maxConnections = 16;  // a scraper or two
  auto srv = std::make_unique<Server>(ioc, metricsHandler(std::move(m)), options);
  auto bound = srv->listen(hostport);
  if (!bound) return core::fail(core::errorf("metrics: %w", bound.error()));
  if (!loopbackIp(*bound)) return refuse(*bound);
  srv->start();
  return std::pair{std::move(srv), std::move(*bound)};
}

}  // namespace zonewarden::http
