/*
 * Serves the three verbs of the streamable endpoint. POST reads a bounded body and refuses one
 * that is oversized, batched, undecodable or has neither method nor id. It then hands a
 * stateless-era message to serveStateless, or else mints a session on initialize or looks up the
 * named one, dispatches on the call pool and writes the JSON-RPC reply. GET claims the session's
 * single stream through its streaming flag, which StreamingFlag releases on every exit, then pumps
 * events. DELETE drops a session named by header and caller identity.
 */
#include "mcp/streamable.hpp"

#include <chrono>
#include <string>

#include "core/format.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/envelope.hpp"
#include "mcp/event_stream.hpp"
#include "mcp/replies.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"
#include "mcp/stateless.hpp"
#include "mcp/transport_checks.hpp"

namespace zonewarden::mcp {

namespace asio = boost::asio;

namespace {

// The protocol revision asked for by initialize's params; empty when the
// params are not an object or the member is not a string.
std::string requestedRevision(std::string_view params) {
  // Either level being empty gives an empty revision, which supportedRevision rejects, so
  // initialize then falls back to the first supported revision.
  auto v = stringMember(params, "protocolVersion");
  if (!v || !*v) return {};
  return **v;
}

// Clears a session's streaming flag however the stream ends.
struct StreamingFlag {
  Session& session;
  ~StreamingFlag() { session.streaming.store(false); }
};

}  // namespace

asio::awaitable<void> handleStreamPost(Server& s, CallPool& pool, const RequestContext& ctx,
                                       http::Request& req, http::ResponseWriter& w) {
  // Checked before the body is read, so a client that can take neither reply type costs no body
  // read.
  if (!acceptOK(req)) co_return httpErr(w, 406, "Accept must allow application/json or text/event-stream");
  // The session is named only after the body's checks (an oversized body
  // is 413 whatever the session), so an unknown session's body is read
  // too: the budget bounds what such bodies can hold.
  http::BodyBudget::Hold held(s.bodyBudget(), ctx.identity);
  // Reading one byte past the limit lets a body of exactly kMaxBodyBytes pass while any larger
  // body shows up as oversized instead of being cut to the limit.
  auto body = co_await readBoundedBody(s, req, w, kMaxBodyBytes + 1, held);
  // readBoundedBody has already written the 503 or parse-error reply.
  if (!body) co_return;
  if (body->size() > kMaxBodyBytes) {
    w.setStatus(413);
    co_return rpcErr(w, kInvalidRequest, fmt::format("request body exceeds {} bytes", kMaxBodyBytes));
  }
  // Leading blanks are skipped, so " [{...}]" is still refused as a batch; an all-blank body falls
  // through to decodeRequest.
  auto first = body->find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (*body)[first] == '[')
    co_return rpcErr(w, kInvalidRequest, "JSON-RPC batching is not supported (removed in MCP revision 2025-06-18)");
  auto msg = decodeRequest(*body);
  if (!msg) co_return rpcErr(w, kParseError, "invalid json");
  // A message without "jsonrpc" is taken as version 2.0 rather than refused.
  if (msg->JSONRPC.empty()) msg->JSONRPC = "2.0";
  const bool hasID = !msg->isNotification();
  // A message with an id but no method is not refused here: it is a client's answer, acknowledged
  // below.
  if (msg->Method.empty() && !hasID) co_return rpcErr(w, kInvalidRequest, "message has neither method nor id");
  // This comes after decoding because the era is judged from params._meta as well as the headers.
  if (statelessForm(req, *msg)) co_return co_await serveStateless(s, pool, ctx, req, w, *msg);

  std::shared_ptr<Session> session;
  std::string revision;
  const bool initialize = msg->Method == "initialize";
  if (initialize) {
    if (!hasID) co_return rpcErr(w, kInvalidRequest, "initialize requires an id (it is a request, not a notification)");
    revision = requestedRevision(msg->Params);
    // A missing or unsupported revision is answered with the first supported one instead of being
    // refused.
    if (!supportedRevision(revision)) revision = kSupportedRevisions[0];
    // mintOrRefuse writes its own 500, 503 or 401 reply when it returns null.
    session = mintOrRefuse(s, w, revision, false, "initialize", ctx);
    if (!session) co_return;
  } else {
    session = namedStreamSession(s.sessions(), ctx.identity, req, w);
    if (!session) co_return;
    revision = session->proto;
    // The header only has to name a supported revision; dispatch uses the revision the session was
    // minted with.
    if (!revisionHeaderOK(req, w)) co_return;
  }

  if (msg->Method.empty()) {  // the client's answer to a server request
    w.setStatus(202);
    co_return;
  }
  // Notifications are dispatched too; only their reply is withheld.
  Response resp = co_await dispatchPlaced(s.dispatcher(), pool, ctx, revision, *msg);
  if (!hasID) {
    w.setStatus(202);
    co_return;
  }
  // Only initialize's reply names the new session.
  if (initialize) w.header().set("Mcp-Session-Id", session->id);
  w.header().set("MCP-Protocol-Version", revision);
  w.header().set("Content-Type", "application/json");
  w.write(writeRPC(resp));
}

asio::awaitable<void> handleStreamGet(Server& s, const RequestContext& ctx, http::Request& req,
                                      http::ResponseWriter& w) {
  if (!acceptsEventStream(req)) co_return httpErr(w, 406, "Accept must include text/event-stream");
  auto session = namedStreamSession(s.sessions(), ctx.identity, req, w);
  if (!session) co_return;
  if (!w.canStream()) co_return httpErr(w, 500, "streaming unsupported");
  bool idle = false;
  // Only one GET can swap the flag from false to true; any other sees true and gets 409 until the
  // stream ends.
  if (!session->streaming.compare_exchange_strong(idle, true)) {
    // For example a 30 s keep-alive gives "Retry-After: 41".
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.sessions().keepAlive()).count();
    w.header().set("Retry-After", std::to_string(secs + 11));
    co_return httpErr(w, 409, "a stream is already open for this session; retry shortly");
  }
  // Built only after the claim succeeds, so a refused GET never clears the flag of the stream that
  // holds it.
  StreamingFlag clear{*session};
  setStreamHeaders(w);
  w.setStatus(200);
  // A failed flush means the client is gone; the flag is still cleared on return.
  if (!co_await w.flush()) co_return;
  co_await pumpEvents(s.sessions(), *session, req, w, true);
}

asio::awaitable<void> handleStreamDelete(Server& s, const RequestContext& ctx, http::Request& req,
                                         http::ResponseWriter& w) {
  std::string_view id = req.headers.get("Mcp-Session-Id");
  if (id.empty()) co_return httpErr(w, 400, "Mcp-Session-Id header required");
  auto dropped = s.sessions().dropStreamSession(id, ctx.identity);
  // A legacy session answers 404 here as if unknown.
  if (!dropped.found || dropped.legacy) co_return httpErr(w, 404, "unknown or expired session");
  w.setStatus(204);
}

}  // namespace zonewarden::mcp
