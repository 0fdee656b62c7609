// The deprecated HTTP+SSE transport of MCP revision 2024-11-05: a GET opens
// a stream whose first event names the message URL; each POST there is
// answered in its own reply and, when it is a request (it has an id) and
// names a live legacy session, also as an event on that session's stream. Each handler runs behind admission
// (admission.hpp), which has already checked the origin, and gets the
// context admission built.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "mcp/context.hpp"

namespace zonewarden::mcp {

class Server;
struct CallPool;

inline constexpr std::string_view kLegacyRevision = "2024-11-05";

boost::asio::awaitable<void> handleSSE(Server& s, const RequestContext& ctx, http::Request& req,
                                       http::ResponseWriter& w);
boost::asio::awaitable<void> handleMessage(Server& s, CallPool& pool, const RequestContext& ctx,
                                           http::Request& req, http::ResponseWriter& w);

}  // namespace zonewarden::mcp
