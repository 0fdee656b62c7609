#include "mcp/legacy_sse.hpp"

#include "core/format.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/envelope.hpp"
#include "mcp/event_stream.hpp"
#include "mcp/replies.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"
#include "mcp/transport_checks.hpp"

namespace zonewarden::mcp {

namespace asio = boost::asio;

namespace {

// Removes a legacy session however its stream ends.
struct DropOnExit {
  SessionTable& sessions;
  std::string id;
  ~DropOnExit() { sessions.dropSession(id); }
};

}  // namespace

asio::awaitable<void> handleSSE(Server& s, const RequestContext& ctx, http::Request& req, http::ResponseWriter& w) {
  if (!w.canStream()) co_return http::textError(w, 500, "streaming unsupported");
  std::shared_ptr<Session> session =
      mintOrRefuse(s, w, kLegacyRevision, true, "legacy SSE stream", ctx);
  if (!session) co_return;
  DropOnExit drop{s.sessions(), session->id};
  setStreamHeaders(w);
  w.setStatus(200);
  // A dead client shows at the next write; this one is not examined.
  w.write(fmt::format("event: endpoint\ndata: {}?sessionId={}\n\n", s.messagePath(), session->id));
  (void)co_await w.flush();
  co_await pumpEvents(s.sessions(), *session, req, w, false);
}

asio::awaitable<void> handleMessage(Server& s, CallPool& pool, const RequestContext& ctx, http::Request& req,
                                    http::ResponseWriter& w) {
  // An over-long body is cut here and then normally fails to decode.
  http::BodyBudget::Hold held(s.bodyBudget(), ctx.identity);
  auto body = co_await readBoundedBody(s, req, w, kMaxBodyBytes, held);
  if (!body) co_return;
  auto msg = decodeRequest(*body);
  if (!msg) co_return rpcErr(w, kParseError, "invalid json");
  if (msg->JSONRPC.empty()) msg->JSONRPC = "2.0";
  Response resp = co_await dispatchPlaced(s.dispatcher(), pool, ctx, kLegacyRevision, *msg);
  std::string encoded = encodeResponse(resp);
  // The answer to a notification (no id) is no JSON-RPC message a client
  // can take: {"jsonrpc":"2.0"} alone stops an SDK reading the stream. Only
  // a request's answer goes there.
  if (std::string id = req.queryValue("sessionId"); !id.empty() && !msg->isNotification()) {
    // Never waits for the stream: a full queue drops this copy.
    if (auto session = s.sessions().lookupLegacySession(id, ctx.identity)) (void)session->push(encoded);
  }
  w.header().set("Content-Type", "application/json");
  encoded += '\n';
  w.write(encoded);
}

}  // namespace zonewarden::mcp
