#include "http/metrics_endpoint.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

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

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Handler metricsHandler(std::shared_ptr<const metrics::Metrics> m) {
  Router r;
  r.handle("GET", kMetricsPath, [m = std::move(m)](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
    std::string text;
    try {
      text = m->render();
    } catch (const std::exception& e) {
      core::logf("metrics: cannot render: {}", e.what());
      textError(w, 500, "metrics unavailable");
      co_return;
    }
    w.header().set("Content-Type", metrics::kContentType);
    w.write(text);
  });
  return r.handler();
}

Handler hostChecked(std::shared_ptr<const std::vector<std::string>> hosts, Handler inner) {
  return [hosts = std::move(hosts), inner = std::move(inner)](Request& r,
                                                              ResponseWriter& w) -> boost::asio::awaitable<void> {
    const std::string host = lowerASCII(r.headers.get("Host"));
    if (std::find(hosts->begin(), hosts->end(), host) == hosts->end()) {
      textError(w, 421, "unknown host");
      co_return;
    }
    co_await inner(r, w);
  };
}

core::Result<std::pair<std::unique_ptr<Server>, std::string>> startMetricsServer(
    boost::asio::io_context& ioc, std::string_view hostport, std::shared_ptr<const metrics::Metrics> m) {
  auto refuse = [&](std::string_view addr) {
    return core::fail(
        fmt::format("metrics: {} is not a loopback address; the metrics listener has no token", core::quoted(addr)));
  };
  if (!loopbackIp(hostport)) return refuse(hostport);
  ServerOptions options;
  options.maxConnections = 16;  // a scraper or two
  // A client that never finishes its request header gives its place back
  // soon: a scrape's header arrives at once.
  options.readHeaderTimeout = std::chrono::seconds(2);
  options.idleTimeout = std::chrono::seconds(15);
  auto hosts = std::make_shared<std::vector<std::string>>();
  auto srv = std::make_unique<Server>(ioc, hostChecked(hosts, metricsHandler(std::move(m))), options);
  auto bound = srv->listen(hostport);
  if (!bound) return core::fail(core::errorf("metrics: {}", bound.error()));
  if (!loopbackIp(*bound)) return refuse(*bound);
  // Filled before the first request can arrive (start below).
  auto hp = core::net::splitHostPort(*bound);
  hosts->push_back(lowerASCII(*bound));
  if (hp) hosts->push_back("localhost:" + hp->port);
  srv->start();
  return std::pair{std::move(srv), std::move(*bound)};
}

}  // namespace zonewarden::http
