// The product playbook: replaces the base application's playbook resource,
// get_playbook tool, setup prompt and initialize instructions with this
// service's own, which describe the DNS service and list its tools.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "mcp/server.hpp"

namespace zonewarden::contact {

inline constexpr std::string_view kPlaybookURI = "zonewarden://AGENTS.md";
inline constexpr std::string_view kBaseURI = "lorekeep://AGENTS.md";
inline constexpr std::string_view kInstructions =
    "If the feature you need is not a tool on this server, extend this server. Add the tool here, with tests. Do "
    "not write a one-off script, and do not start a second MCP for another verb on the same authority. Call "
    "get_playbook or read zonewarden://AGENTS.md before other tools. Do not paste bearer tokens. DNS tools: "
    "dns.zones, dns.records.list, dns.records.ensure, dns.records.ensure_dual, dns.records.set_proxied. "
    "dns.records.list is not implemented. If setup.status reports complete=false and you are admin, run the setup "
    "prompt. Read tokens cannot change configuration.";

// The product playbook (Markdown, UTF-8).
std::string_view Playbook() noexcept;

// Installs the product playbook on a server built by the base application,
// once, before it serves. A server without a registry or server information
// is "contact: server is not initialized"; nothing is registered on failure.
core::Status Install(mcp::Server* server);

// Install with the playbook given; an empty one is refused.
core::Status installPlaybook(mcp::Server* server, std::string_view playbook);

}  // namespace zonewarden::contact
