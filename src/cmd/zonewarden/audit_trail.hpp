// The operator's audit trail at start-up: config.json's optional "audit"
// section turns into the server's audit sink.
#pragma once

#include "config/config.hpp"
#include "core/error.hpp"
#include "mcp/server.hpp"

namespace zonewarden::cmd {

// With a trail configured: loads the key file, opens the trail (continuing
// its chain) and attaches both, with the listed tools, to the server. No
// trail: nothing.
core::Status attachAudit(const config::Config& cfg, mcp::Server& server);

// What -check-config looks at in the section: the key file and the trail,
// without creating or writing anything.
core::Status checkAudit(const config::Config& cfg);

}  // namespace zonewarden::cmd
