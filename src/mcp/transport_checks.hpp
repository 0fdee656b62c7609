// What the transports check before they act, each check in one place and
// run once per request: the origin (by admission, for every MCP route), the
// "Accept" header, the protocol revision, and the session a request names
// or creates, with the refusal each one answers.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/limits.hpp"
#include "http/body_budget.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "mcp/context.hpp"

namespace zonewarden::mcp {

class Server;
class SessionTable;
struct Session;

// The session era's revisions (an initialize handshake, then Mcp-Session-Id),
// newest first: the first is chosen for a client that asks for a revision
// not listed.
inline constexpr std::array<std::string_view, 4> kSupportedRevisions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                        "2024-11-05"};
// The stateless era's revisions (each request carries its revision and the
// client's capabilities in params._meta; no handshake, no session).
inline constexpr std::array<std::string_view, 1> kStatelessRevisions = {"2026-07-28"};
// Assumed for a request in a session that names no revision.
inline constexpr std::string_view kDefaultSessionRevision = "2025-03-26";
inline constexpr std::size_t kMaxBodyBytes = 1048576;
// The defaults of the server's body and answer bounds (Server settings 0).
inline constexpr std::size_t kDefaultBodyBytesPerAgent = core::limits::kBodyBytesPerAgent;
inline constexpr std::size_t kDefaultBodyBytesTotal = core::limits::kBodyBytesTotal;
inline constexpr std::size_t kDefaultUnsentBytesPerConnection = core::limits::kUnsentBytesPerConnection;

bool supportedRevision(std::string_view revision);
bool statelessRevision(std::string_view revision);
// Every revision served as a JSON array: the stateless era's, then the
// session era's, newest first in each.
void writeRevisionsServed(core::json::Writer& w);

// No "Origin", an origin listed in AllowedOrigins (or "*"), or a loopback
// origin with any scheme and port.
bool originOK(const Server& s, const http::Request& req);
// Whether "Accept" admits a JSON or an event-stream answer (substring test).
bool acceptOK(const http::Request& req);
// Whether "Accept" admits an event stream: absent, or naming it or */*.
bool acceptsEventStream(const http::Request& req);
// Whether "MCP-Protocol-Version" (kDefaultSessionRevision when absent)
// names a supported revision; false with the 400 reply written.
bool revisionHeaderOK(const http::Request& req, http::ResponseWriter& w);

// The streamable session that "Mcp-Session-Id" names and `identity` owns,
// or nullptr with the 400 or 404 reply written.
std::shared_ptr<Session> namedStreamSession(SessionTable& sessions, std::string_view identity,
                                            const http::Request& req, http::ResponseWriter& w);
// The request body, at most `max` bytes (a longer one comes back cut
// there), held in `hold` (of the server's body budget, for the caller's
// identity) for as long as it lives; nullopt with the refusal written: 503 with
// "Retry-After" when the share or the whole budget is spent (nothing more
// is read then), the JSON-RPC error "read body" when reading failed.
boost::asio::awaitable<std::optional<std::string>> readBoundedBody(Server& s, http::Request& req,
                                                                   http::ResponseWriter& w, std::size_t max,
                                                                   http::BodyBudget::Hold& hold);

// A new session of the caller's identity, or nullptr with the refusal
// written: a plain 500 when the random source failed (already logged), 503
// with "Retry-After" when the table is full, 401 when the caller's token
// was revoked since admission (checked after the session is in the table,
// so that a reload's sweep either finds it or came first and shows here).
std::shared_ptr<Session> mintOrRefuse(Server& s, http::ResponseWriter& w, std::string_view proto, bool legacy,
                                      std::string_view what, const RequestContext& ctx);

}  // namespace zonewarden::mcp
