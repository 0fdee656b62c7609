// The access gates of the served service: loaded from the three token
// directories at start-up, and loaded again, under the same checks, when
// the operator sends SIGHUP.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "core/error.hpp"
#include "identity/gates.hpp"

namespace zonewarden::mcp {
class Server;
}

namespace zonewarden::cmd {

// The admin, write and read directories, in that order; the first error
// ends the load. Fails without an admin token and when two tiers share a
// token; logs one warning per short token.
core::Result<std::shared_ptr<identity::Gates>> loadGates(const config::Config& cfg);

// Reads the directories again. On success the new set is in force at once
// and the sessions of agents whose token is gone, re-issued or in another
// tier are ended (their next request is refused; calls in flight finish).
// On any failure the set in force stays. Either way one log line says what
// happened.
void reloadGates(const config::Config& cfg, identity::LiveGates& live, mcp::Server& server);

}  // namespace zonewarden::cmd
