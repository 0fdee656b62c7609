// The stateless era of the streamable endpoint (revision 2026-07-28 and
// later), served beside the session era on the same path: no initialize,
// no session; every request carries its revision and the client's
// capabilities in params._meta and mirrors its method (and the name it
// acts on) in headers that must match the body. Whatever protects the
// service is per agent (admission, tiers, call shares, the trail), so it
// applies here exactly as in a session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "mcp/context.hpp"
#include "mcp/envelope.hpp"

namespace zonewarden::mcp {

class Server;
struct CallPool;

// Whether a decoded POST is in the stateless era's form: its params._meta
// names a revision (even on initialize, which that era does not have), or
// it is not initialize, names no session and its "MCP-Protocol-Version"
// header names a stateless revision. Anything else is the session era's.
bool statelessForm(const http::Request& req, const Request& msg);

// Answers one stateless-era message. Refusals carry the request's id: 400
// with -32602 for _meta without the revision or the client's capabilities,
// 400 with -32020 for a header that is missing or differs from the body,
// 400 with -32022 (and the revisions served) for a revision not served,
// 404 with -32601 for a method the era does not have. A notification is
// acknowledged with 202 and not dispatched.
boost::asio::awaitable<void> serveStateless(Server& s, CallPool& pool, const RequestContext& ctx,
                                            http::Request& req, http::ResponseWriter& w, const Request& msg);

// Whether the stateless era dropped the method (the handshake, ping, the
// log level, resource subscriptions): unknown there, whatever the session
// era does with it.
bool removedInStatelessEra(std::string_view method);

// A result of the stateless era: the method's own members (an object as our
// writer made it), then "resultType" "complete", the server's name and
// version in "_meta", and for what a client may cache (the lists, discovery,
// resources/read) "ttlMs" and "cacheScope" "private".
std::string completeResult(std::string result, std::string_view method,
                           const std::map<std::string, std::string>& info);

// The name a request acts on, as the "Mcp-Name" header carries it: a
// "=?base64?...?=" value decoded, anything else as it stands (surrounding
// blanks dropped); nullopt for a sentinel that is not valid base64.
std::optional<std::string> headerName(std::string_view value);

}  // namespace zonewarden::mcp
