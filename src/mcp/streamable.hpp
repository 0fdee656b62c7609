// The streamable HTTP endpoint: POST carries one JSON-RPC message, GET
// opens a session's event stream, DELETE ends a session. Also the checks
// and the error reply that the legacy transport and admission share.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "mcp/context.hpp"
#include "mcp/envelope.hpp"
#include "mcp/server.hpp"

namespace zonewarden::http {
class WorkerPool;
}

namespace zonewarden::mcp {

// In order of preference: the first is chosen for a client that asks for a
// revision not listed.
inline constexpr std::array<std::string_view, 3> kSupportedRevisions = {"2025-06-18", "2025-03-26", "2024-11-05"};
// Assumed for a request in a session that names no revision.
inline constexpr std::string_view kDefaultSessionRevision = "2025-03-26";
inline constexpr std::size_t kMaxBodyBytes = 1048576;

bool supportedRevision(std::string_view revision);

// No "Origin", an origin listed in AllowedOrigins (or "*"), or a loopback
// origin with any scheme and port.
bool originOK(const Server& s, const http::Request& req);
// Whether "Accept" admits a JSON or an event-stream answer (substring test).
bool acceptOK(const http::Request& req);

// The transport's error reply: {"error": message} and a line feed, as JSON.
void httpErr(http::ResponseWriter& w, int status, std::string_view message);
// A new session of the caller's identity, or nullptr with the refusal
// written: a plain 500 when the random source failed (already logged), 503
// with "Retry-After" when the table is full.
std::shared_ptr<Session> mintOrRefuse(Server& s, http::ResponseWriter& w, std::string_view proto, bool legacy,
                                      std::string_view what, std::string_view identity);
// A JSON-RPC error response without id, with the current status (200
// unless set before).
void rpcErr(http::ResponseWriter& w, std::int64_t code, std::string_view message);

// Dispatches one message: on `pool` when it may wait on I/O, otherwise on
// the calling thread (see Server::dispatchMayBlock).
boost::asio::awaitable<Response> dispatchPlaced(Server& s, http::WorkerPool& pool, const RequestContext& ctx,
                                                std::string_view revision, const Request& msg);

// Dispatch that may wait runs on `pool`, never on the connection's thread.
boost::asio::awaitable<void> handleStreamPost(Server& s, http::WorkerPool& pool, http::Request& req,
                                              http::ResponseWriter& w);
boost::asio::awaitable<void> handleStreamGet(Server& s, http::Request& req, http::ResponseWriter& w);
boost::asio::awaitable<void> handleStreamDelete(Server& s, http::Request& req, http::ResponseWriter& w);

}  // namespace zonewarden::mcp
