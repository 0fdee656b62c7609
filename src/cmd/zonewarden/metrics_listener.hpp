// The Prometheus metrics at start-up: config.json's "listen.metrics" turns
// into the server's metrics and a loopback listener that serves them.
#pragma once

#include <memory>
#include <thread>

#include "config/config.hpp"
#include "core/error.hpp"
#include "mcp/server.hpp"

namespace boost::asio {
class io_context;
}
namespace zonewarden::http {
class Server;
}

namespace zonewarden::cmd {

// With a metrics listener configured: gives the server its metrics, with
// the sessions and the process read at each scrape. Call before the tools
// that record into them are installed. None configured: nothing.
void attachMetrics(const config::Config& cfg, mcp::Server& server);

// The listener, on an I/O thread of its own: a scrape (which counts the
// process's descriptors, a few milliseconds) never holds up the MCP
// listener's thread. Serves until destroyed.
class MetricsListener {
 public:
  MetricsListener(std::unique_ptr<boost::asio::io_context> io, std::unique_ptr<http::Server> srv);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<http::Server> srv_;
  std::thread thread_;
};

// After every tool is registered: binds their names, then binds the
// listener and starts serving it. Null when no listener is configured.
core::Result<std::unique_ptr<MetricsListener>> openMetrics(const config::Config& cfg, mcp::Server& server);

}  // namespace zonewarden::cmd
