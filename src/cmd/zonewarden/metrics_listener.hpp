// The Prometheus metrics at start-up: config.json's "listen.metrics" turns
// into the server's metrics and a loopback listener that serves them.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "core/error.hpp"
#include "mcp/server.hpp"

namespace zonewarden::http {
class Server;
}

namespace zonewarden::cmd {

// With a metrics listener configured: gives the server its metrics, with
// the sessions and the process read at each scrape. Call before the tools
// that record into them are installed. None configured: nothing.
void attachMetrics(const config::Config& cfg, mcp::Server& server);

// After every tool is registered: binds their names, then binds the
// listener on the server's I/O context, which serves it once serving
// starts. Null when no listener is configured.
core::Result<std::unique_ptr<http::Server>> openMetrics(const config::Config& cfg, mcp::Server& server);

}  // namespace zonewarden::cmd
