// Request admission: the one gate in front of every MCP route. It answers
// CORS preflights, lets the health check through, and admits everything
// else only on a bearer token of a known agent (and, when configured, a
// verified client certificate). What it learns becomes the request's
// RequestContext, which the route's handler receives with the request.
//
// Fail closed: an MCP route is a RouteHandler, which needs a context, and
// the only way to serve a table of them over HTTP is authMiddleware. No
// handler can be reached without admission having built its context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/limits.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "mcp/context.hpp"

namespace zonewarden::mcp {

class Server;

// Requests one identity may have in flight at once when the server sets
// no MaxBusyPerAgent.
inline constexpr std::size_t kDefaultBusyPerAgent = core::limits::kBusyPerAgent;

// The health check's path, served without a token.
inline constexpr std::string_view kHealthPath = "/healthz";

// The handler of one MCP route. The context lives as long as the call.
using RouteHandler =
    std::function<boost::asio::awaitable<void>(const RequestContext&, http::Request&, http::ResponseWriter&)>;
using Routes = http::RouteTable<RouteHandler>;

// The identity (possibly empty) when the token is admitted, nullopt when not.
std::optional<std::string> admit(const Server& s, std::string_view token);
std::optional<std::string> admitIdentified(const Server& s, std::string_view token);

// Whether the request's token still names the agent it was admitted as:
// true at once while the token set is the one the request was admitted
// under; after a reload, true only when the new set gives the token's
// digest the very same identity (not revoked, re-issued or moved to
// another tier).
bool stillAdmitted(const Server& s, const RequestContext& ctx);
// The tool error of a call whose agent lost its token meanwhile.
inline constexpr std::string_view kTokenRevoked = "agent token revoked";

// The caller record of a request: token id and fingerprint of the first
// "Authorization" value, and the client's address without its port.
Caller callerFromRequest(const http::Request& r);

// The identity trimmed; an empty one leaves the context without identity.
void WithAgent(RequestContext& ctx, std::string_view identity);

// The server's whole HTTP handler. For each request, in order: CORS
// headers and preflights, then `open` for the health path (no token), then
// the bearer token and the client certificate, then the route (404 or 405
// without one), then the origin, then the identity's bound of requests in
// flight (503 with "Retry-After: 1" past it), and only then the route's
// handler, with the context. Reads the server's settings as they are now.
http::Handler authMiddleware(Server& s, Routes routes, http::Handler open);

}  // namespace zonewarden::mcp
