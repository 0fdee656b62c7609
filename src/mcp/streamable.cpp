#include "mcp/streamable.hpp"


#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/format.hpp"
#include "core/net.hpp"
#include "core/utf8.hpp"
#include "http/worker_pool.hpp"
#include "mcp/admission.hpp"
#include "mcp/envelope.hpp"
#include "mcp/legacy_sse.hpp"
#include "mcp/sessions.hpp"

namespace zonewarden::mcp {

namespace asio = boost::asio;

namespace {

// The host of an origin URL without port and IPv6 brackets, lower case.
// The origin's host in lower case. Split by hand rather than by Boost.URL,
// which reads "http://127.0.0.1.evil.example" as the host 127.0.0.1.
std::optional<std::string> originHost(std::string_view origin) {
  auto u = core::net::urlAuthority(origin);
  if (!u) return std::nullopt;
  return core::toLowerASCII(u->host);
}

// The protocol revision asked for by initialize's params; empty when the
// params are not an object or the member is not a string.
std::string requestedRevision(std::string_view params) {
  auto v = stringMember(params, "protocolVersion");
  if (!v || !*v) return {};
  return **v;
}

// The session named by the header, or an error reply (false).
std::shared_ptr<Session> namedStreamSession(Server& s, const http::Request& req, http::ResponseWriter& w) {
  std::string_view id = req.headers.get("Mcp-Session-Id");
  if (id.empty()) {
    httpErr(w, 400, "Mcp-Session-Id header required");
    return nullptr;
  }
  auto session = s.lookupStreamSession(id, requestIdentity(req));
  if (!session) httpErr(w, 404, "unknown or expired session");
  return session;
}

// Clears a session's streaming flag however the stream ends.
struct StreamingFlag {
  Session& session;
  ~StreamingFlag() { session.streaming.store(false); }
};

}  // namespace

bool supportedRevision(std::string_view revision) {
  return std::find(kSupportedRevisions.begin(), kSupportedRevisions.end(), revision) != kSupportedRevisions.end();
}

bool originOK(const Server& s, const http::Request& req) {
  std::string_view origin = req.headers.get("Origin");
  if (origin.empty()) return true;
  for (const auto& allowed : s.AllowedOrigins) {
    if (allowed == "*" || core::equalFold(allowed, origin)) return true;
  }
  auto host = originHost(origin);
  return host && (*host == "::1" || *host == "127.0.0.1" || *host == "localhost");
}

bool acceptOK(const http::Request& req) {
  std::string_view a = req.headers.get("Accept");
  return a.empty() || a.find("*/*") != a.npos || a.find("application/json") != a.npos ||
         a.find("text/event-stream") != a.npos;
}

void httpErr(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "application/json");
  w.setStatus(status);
  w.write(errorObject(message) + '\n');
}

std::shared_ptr<Session> mintOrRefuse(Server& s, http::ResponseWriter& w, std::string_view proto, bool legacy,
                                      std::string_view what, std::string_view identity) {
  auto minted = s.mintCapped(proto, legacy, what, identity);
  // A failed random source is already logged; no session, no answer.
  if (!minted) {
    http::textError(w, 500, "Internal Server Error");
    return nullptr;
  }
  if (!*minted) {
    w.header().set("Retry-After", "5");
    httpErr(w, 503, "session capacity reached; retry shortly");
  }
  return std::move(*minted);
}

void rpcErr(http::ResponseWriter& w, std::int64_t code, std::string_view message) {
  w.header().set("Content-Type", "application/json");
  w.write(writeRPC(errorResponse("", code, std::string(message))));
}

asio::awaitable<Response> dispatchPlaced(Server& s, http::WorkerPool& pool, const RequestContext& ctx,
                                         std::string_view revision, const Request& msg) {
  if (!s.dispatchMayBlock(msg)) co_return s.dispatch(ctx, revision, msg);
  co_return co_await http::runBlocking(pool, [&] { return s.dispatch(ctx, revision, msg); });
}

asio::awaitable<void> handleStreamPost(Server& s, http::WorkerPool& pool, http::Request& req,
                                       http::ResponseWriter& w) {
  if (!originOK(s, req)) co_return httpErr(w, 403, "origin not allowed");
  if (!acceptOK(req)) co_return httpErr(w, 406, "Accept must allow application/json or text/event-stream");
  auto body = co_await req.readBody(kMaxBodyBytes + 1);
  if (!body) co_return rpcErr(w, kParseError, "read body");
  if (body->size() > kMaxBodyBytes) {
    w.setStatus(413);
    co_return rpcErr(w, kInvalidRequest, core::format("request body exceeds %d bytes", kMaxBodyBytes));
  }
  auto first = body->find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (*body)[first] == '[')
    co_return rpcErr(w, kInvalidRequest, "JSON-RPC batching is not supported (removed in MCP revision 2025-06-18)");
  auto msg = decodeRequest(*body);
  if (!msg) co_return rpcErr(w, kParseError, "invalid json");
  if (msg->JSONRPC.empty()) msg->JSONRPC = "2.0";
  const bool hasID = !msg->isNotification();
  if (msg->Method.empty() && !hasID) co_return rpcErr(w, kInvalidRequest, "message has neither method nor id");

  const RequestContext& ctx = requestContext(req);
  std::shared_ptr<Session> session;
  std::string revision;
  const bool initialize = msg->Method == "initialize";
  if (initialize) {
    if (!hasID) co_return rpcErr(w, kInvalidRequest, "initialize requires an id (it is a request, not a notification)");
    revision = requestedRevision(msg->Params);
    if (!supportedRevision(revision)) revision = kSupportedRevisions[0];
    session = mintOrRefuse(s, w, revision, false, "initialize", ctx.identity);
    if (!session) co_return;
  } else {
    session = namedStreamSession(s, req, w);
    if (!session) co_return;
    revision = session->proto;
    std::string_view asked = req.headers.get("MCP-Protocol-Version");
    if (asked.empty()) asked = kDefaultSessionRevision;
    if (!supportedRevision(asked))
      co_return httpErr(w, 400, "unsupported MCP-Protocol-Version: " + std::string(asked));
  }

  if (msg->Method.empty()) {  // the client's answer to a server request
    w.setStatus(202);
    co_return;
  }
  Response resp = co_await dispatchPlaced(s, pool, ctx, revision, *msg);
  if (!hasID) {
    w.setStatus(202);
    co_return;
  }
  if (initialize) w.header().set("Mcp-Session-Id", session->id);
  w.header().set("MCP-Protocol-Version", revision);
  w.header().set("Content-Type", "application/json");
  w.write(writeRPC(resp));
}

asio::awaitable<void> handleStreamGet(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!originOK(s, req)) co_return httpErr(w, 403, "origin not allowed");
  std::string_view accept = req.headers.get("Accept");
  if (!accept.empty() && accept.find("text/event-stream") == accept.npos && accept.find("*/*") == accept.npos)
    co_return httpErr(w, 406, "Accept must include text/event-stream");
  auto session = namedStreamSession(s, req, w);
  if (!session) co_return;
  if (!w.canStream()) co_return httpErr(w, 500, "streaming unsupported");
  bool idle = false;
  if (!session->streaming.compare_exchange_strong(idle, true)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.keepAlive()).count();
    w.header().set("Retry-After", std::to_string(secs + 11));
    co_return httpErr(w, 409, "a stream is already open for this session; retry shortly");
  }
  StreamingFlag clear{*session};
  setStreamHeaders(w);
  w.setStatus(200);
  if (!co_await w.flush()) co_return;
  co_await pumpEvents(s, *session, req, w, true);
}

asio::awaitable<void> handleStreamDelete(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!originOK(s, req)) co_return httpErr(w, 403, "origin not allowed");
  std::string_view id = req.headers.get("Mcp-Session-Id");
  if (id.empty()) co_return httpErr(w, 400, "Mcp-Session-Id header required");
  auto dropped = s.dropStreamSession(id, requestIdentity(req));
  if (!dropped.found || dropped.legacy) co_return httpErr(w, 404, "unknown or expired session");
  w.setStatus(204);
}

}  // namespace zonewarden::mcp
