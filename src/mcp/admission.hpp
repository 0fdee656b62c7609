// Request admission: every route sits behind one wrapper that answers CORS
// preflights, lets the health check through and admits everything else only
// on a bearer token of a known agent (and, when configured, a verified
// client certificate). What it learns travels to the handlers as a
// RequestContext in the request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/request.hpp"
#include "mcp/context.hpp"

namespace zonewarden::mcp {

class Server;

// The identity (possibly empty) when the token is admitted, nullopt when not.
std::optional<std::string> admit(const Server& s, std::string_view token);
std::optional<std::string> admitIdentified(const Server& s, std::string_view token);

// The caller record of a request: token id and fingerprint of the first
// "Authorization" value, and the client's address without its port.
Caller callerFromRequest(const http::Request& r);

// The identity trimmed; an empty one leaves the context without identity.
void WithAgent(RequestContext& ctx, std::string_view identity);

// True when ClientCAFile, trimmed, is not empty.
bool requireClientCert(const Server& s);
// Summary of the request's verified client certificate, if any.
std::optional<Peer> peerFromRequest(const http::Request& r);
// Summary of one DER certificate; nullopt when it does not parse.
std::optional<Peer> peerFromDER(std::string_view der);

// The admission wrapper that ListenAndServe places around every route.
http::Middleware authMiddleware(Server& s);

// The context admission attached to the request, which carries the
// request's cancellation; without one (no admission in front), an empty
// context with that cancellation is attached first.
const RequestContext& requestContext(http::Request& r);
// The identity admission attached, without copying the context; "" for none.
std::string_view requestIdentity(const http::Request& r);

}  // namespace zonewarden::mcp
