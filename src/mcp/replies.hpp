// The two error replies of the MCP transports.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/response_writer.hpp"

namespace zonewarden::mcp {

// The transport's error reply: {"error": message} and a line feed, as JSON.
void httpErr(http::ResponseWriter& w, int status, std::string_view message);
// A JSON-RPC error response without id, with the current status (200
// unless set before).
void rpcErr(http::ResponseWriter& w, std::int64_t code, std::string_view message);

}  // namespace zonewarden::mcp
