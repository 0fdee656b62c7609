// Routes, listener and health endpoint: turns a configured Server into a
// running HTTP(S) service. ListenAndServe itself is a member of Server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "core/error.hpp"
#include "http/handler.hpp"
#include "mcp/server.hpp"

namespace zonewarden::mcp {

// The rules a routed path must meet; an empty value passes. `name` is the
// member's name in the message ("path", "streamPath").
core::Status validateMuxPath(std::string_view name, std::string_view value);
// Both paths, and their collisions with each other and with /healthz.
core::Status validateStreamPath(const Server& s);
// True, after logging a warning, when StreamPath equals Path (which turns
// the streamable endpoint off).
bool warnIfStreamDisabled(const Server& s);

// GET /healthz: {"status":"ok"}, with or without a token.
boost::asio::awaitable<void> handleHealth(http::Request& req, http::ResponseWriter& w);

}  // namespace zonewarden::mcp
