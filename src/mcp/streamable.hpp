// The streamable HTTP endpoint: POST carries one JSON-RPC message, GET
// opens a session's event stream, DELETE ends a session. Each handler runs
// behind admission (admission.hpp), which has already checked the origin,
// and gets the context admission built.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "mcp/context.hpp"

namespace zonewarden::mcp {

class Server;
struct CallPool;

// Dispatch that may wait runs on `pool`, never on the connection's thread.
boost::asio::awaitable<void> handleStreamPost(Server& s, CallPool& pool, const RequestContext& ctx,
                                              http::Request& req, http::ResponseWriter& w);
boost::asio::awaitable<void> handleStreamGet(Server& s, const RequestContext& ctx, http::Request& req,
                                             http::ResponseWriter& w);
boost::asio::awaitable<void> handleStreamDelete(Server& s, const RequestContext& ctx, http::Request& req,
                                                http::ResponseWriter& w);

}  // namespace zonewarden::mcp
