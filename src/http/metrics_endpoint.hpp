// The Prometheus scrape endpoint: GET /metrics and nothing else, without a
// token, on a listener of its own that only loopback addresses may carry.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/handler.hpp"

namespace boost::asio {
class io_context;
}
namespace zonewarden::metrics {
class Metrics;
}

namespace zonewarden::http {

class Server;

inline constexpr std::string_view kMetricsPath = "/metrics";

// GET /metrics answers the text exposition of `m`; any other path 404,
// any other method on it 405.
Handler metricsHandler(std::shared_ptr<const metrics::Metrics> m);

// A server of metricsHandler bound to `hostport` on ioc and accepting once
// ioc runs (Server::start), with the address bound. Refuses an address that
// is not a loopback IP address, and a bound address that is not loopback.
core::Result<std::pair<std::unique_ptr<Server>, std::string>> startMetricsServer(
    boost::asio::io_context& ioc, std::string_view hostport, std::shared_ptr<const metrics::Metrics> m);

}  // namespace zonewarden::http
