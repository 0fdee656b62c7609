/*
 * Holds the checks and replies shared by the streamable handlers: revision membership, an origin
 * allowlist with a loopback fallback, Accept tests, session lookup by header, body reads against
 * the shared budget, and capped session minting. Every function here that takes a ResponseWriter
 * writes its own refusal before reporting failure, so a caller only has to stop.
 */
#include "mcp/transport_checks.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/format.hpp"
#include "core/net.hpp"
#include "core/utf8.hpp"
#include "mcp/admission.hpp"
#include "mcp/envelope.hpp"
#include "mcp/replies.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"

namespace zonewarden::mcp {

namespace {

// The origin's host in lower case. Split by hand rather than by Boost.URL,
// which reads "http://127.0.0.1.evil.example" as the host 127.0.0.1.
std::optional<std::string> originHost(std::string_view origin) {
  auto u = core::net::urlAuthority(origin);
  if (!u) return std::nullopt;
  return core::toLowerASCII(u->host);
}

}  // namespace

bool supportedRevision(std::string_view revision) {
  return std::find(kSupportedRevisions.begin(), kSupportedRevisions.end(), revision) != kSupportedRevisions.end();
}

bool statelessRevision(std::string_view revision) {
  return std::find(kStatelessRevisions.begin(), kStatelessRevisions.end(), revision) != kStatelessRevisions.end();
}

// Stateless revisions come first, then the session revisions, each in its table's order.
void writeRevisionsServed(core::json::Writer& w) {
  w.beginArray();
  for (auto v : kStatelessRevisions) w.string(v);
  for (auto v : kSupportedRevisions) w.string(v);
  w.endArray();
}

bool originOK(const Server& s, const http::Request& req) {
  std::string_view origin = req.headers.get("Origin");
  // A request without an Origin header passes.
  if (origin.empty()) return true;
  for (const auto& allowed : s.AllowedOrigins) {
    // "*" admits any origin; any other entry must equal the whole origin, scheme and port
    // included, ignoring ASCII case.
    if (allowed == "*" || core::equalFold(allowed, origin)) return true;
  }
  auto host = originHost(origin);
  // Loopback hosts pass on any scheme or port.
  return host && (*host == "::1" || *host == "127.0.0.1" || *host == "localhost");
}

bool acceptOK(const http::Request& req) {
  std::string_view a = req.headers.get("Accept");
  // A substring test: an absent header passes, as does any value mentioning one of the three
  // types.
  return a.empty() || a.find("*/*") != a.npos || a.find("application/json") != a.npos ||
         a.find("text/event-stream") != a.npos;
}

bool acceptsEventStream(const http::Request& req) {
  std::string_view a = req.headers.get("Accept");
  return a.empty() || a.find("text/event-stream") != a.npos || a.find("*/*") != a.npos;
}

bool revisionHeaderOK(const http::Request& req, http::ResponseWriter& w) {
  std::string_view asked = req.headers.get("MCP-Protocol-Version");
  // An absent header counts as kDefaultSessionRevision, so it passes only if that revision is
  // supported.
  if (asked.empty()) asked = kDefaultSessionRevision;
  if (supportedRevision(asked)) return true;
  httpErr(w, 400, "unsupported MCP-Protocol-Version: " + std::string(asked));
  return false;
}

std::shared_ptr<Session> namedStreamSession(SessionTable& sessions, std::string_view identity,
                                            const http::Request& req, http::ResponseWriter& w) {
  std::string_view id = req.headers.get("Mcp-Session-Id");
  if (id.empty()) {
    httpErr(w, 400, "Mcp-Session-Id header required");
    return nullptr;
  }
  // The lookup takes both the id and the caller's identity.
  auto session = sessions.lookupStreamSession(id, identity);
  if (!session) httpErr(w, 404, "unknown or expired session");
  return session;
}

boost::asio::awaitable<std::optional<std::string>> readBoundedBody(Server& s, http::Request& req,
                                                                   http::ResponseWriter& w, std::size_t max,
                                                                   http::BodyBudget::Hold& hold) {
  http::BodyRefusal why;
  auto body = co_await http::readHeldBody(req, max, hold, why);
  if (body) co_return std::move(*body);
  // Only a spent budget is a 503, counted as a body-bytes refusal; any other read failure is
  // answered as a parse error.
  if (why == http::BodyRefusal::OverBudget) {
    s.refusals().refused(
        core::Limit::bodyBytes,
        fmt::format("mcp: refusing a request body of {}, the request body budget is spent", hold.key()));
    w.header().set("Retry-After", "1");
    httpErr(w, 503, core::limits::kBodyBytesRefused);
  } else {
    rpcErr(w, kParseError, "read body");
  }
  co_return std::nullopt;
}

std::shared_ptr<Session> mintOrRefuse(Server& s, http::ResponseWriter& w, std::string_view proto, bool legacy,
                                      std::string_view what, const RequestContext& ctx) {
  // The outer result fails when no random id could be drawn; an empty inner pointer means the
  // session cap is reached.
  auto minted = s.sessions().mintCapped(proto, legacy, what, ctx.identity);
  // A failed random source is already logged; no session, no answer.
  if (!minted) {
    http::textError(w, 500, "Internal Server Error");
    return nullptr;
  }
  if (!*minted) {
    w.header().set("Retry-After", "5");
    httpErr(w, 503, core::limits::kSessionsRefused);
    return nullptr;
  }
  // Admission is checked again after minting, and the new session is dropped, so a token revoked
  // meanwhile leaves no session behind.
  if (!stillAdmitted(s, ctx)) {
    s.sessions().dropSession((*minted)->id);
    http::textError(w, 401, R"({"error":"unauthorized"})");
    return nullptr;
  }
  return std::move(*minted);
}

}  // namespace zonewarden::mcp
