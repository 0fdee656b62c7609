// The deprecated HTTP+SSE transport of MCP revision 2024-11-05: a GET opens
// a stream whose first event names the message URL; each POST there is
// answered in its own reply and, when it names a live legacy session, also
// as an event on that session's stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "mcp/server.hpp"

namespace zonewarden::http {
class WorkerPool;
}

namespace zonewarden::mcp {

struct Session;

inline constexpr std::string_view kLegacyRevision = "2024-11-05";

boost::asio::awaitable<void> handleSSE(Server& s, http::Request& req, http::ResponseWriter& w);
boost::asio::awaitable<void> handleMessage(Server& s, http::WorkerPool& pool, http::Request& req,
                                           http::ResponseWriter& w);

// Writes one piece of a stream under a 10-second write deadline and flushes
// it; false when the write failed (the stream is then dead).
boost::asio::awaitable<bool> sseWrite(http::ResponseWriter& w, std::string_view text);

// The loop of an open stream: writes the session's queued messages (with
// event ids from the server's counter when `numbered`) and a keep-alive
// comment every keepAlive(), marking the session active after each write.
// Ends when a write fails, the session is done or the request ends.
boost::asio::awaitable<void> pumpEvents(Server& s, Session& session, http::Request& req, http::ResponseWriter& w,
                                        bool numbered);

// Sets the headers every event stream answers with.
void setStreamHeaders(http::ResponseWriter& w);

}  // namespace zonewarden::mcp
