// Installs the DNS tools on the MCP server at start-up: reads the
// "cloudflare" settings, makes the one HTTP client that every DNS call
// shares, and registers the seven tools as declared (install.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "dns/client.hpp"
#include "dns/settings.hpp"
#include "dns/writes.hpp"
#include "mcp/server.hpp"

namespace zonewarden::dns {

// Errors: "dns: server is not initialized" (no server or no registry), and
// readSettings's; either stops start-up. A missing "cloudflare" section is
// not an error: the tools then answer "cloudflare api_base and token_file
// are required".
core::Status Install(mcp::Server* server, const std::string& configPath);

// Install with client options (the test seam for the trust store) and, for
// tests only, a probe seam that every origin TLS probe of the tools goes
// through (to a loopback server), the clock of the request budget and the
// caches, and where to hand out the shared reads (to see who waits on
// another call's request). The product passes none of them.
core::Status installWith(mcp::Server* server, const std::string& configPath, const ClientOptions& options,
                         std::shared_ptr<const ProbeSeam> probe = nullptr,
                         std::function<RequestBudget::Clock::time_point()> clock = nullptr,
                         std::shared_ptr<Reads>* reads = nullptr);

// The names of the tools registerTools registers.
std::vector<std::string_view> toolNames();

// Registers the seven tools over already made settings and client.
core::Status registerTools(mcp::Registry& registry, std::shared_ptr<const Tools> tools);

}  // namespace zonewarden::dns
