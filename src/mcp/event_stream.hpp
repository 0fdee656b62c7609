// The event-stream writer both transports use: the stream headers, one
// write under its deadline, and the loop that carries a session's queued
// messages and keep-alive comments to its open stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace zonewarden::mcp {

class SessionTable;
struct Session;

// Sets the headers every event stream answers with.
void setStreamHeaders(http::ResponseWriter& w);

// Writes one piece of a stream under a 10-second write deadline and flushes
// it; false when the write failed (the stream is then dead).
boost::asio::awaitable<bool> sseWrite(http::ResponseWriter& w, std::string_view text);

// The loop of an open stream: writes the session's queued messages (with
// event ids from the table's counter when `numbered`) and a keep-alive
// comment every keepAlive(), marking the session active after each write.
// Ends when a write fails, the session is done or the request ends.
boost::asio::awaitable<void> pumpEvents(SessionTable& sessions, Session& session, http::Request& req,
                                        http::ResponseWriter& w, bool numbered);

}  // namespace zonewarden::mcp
