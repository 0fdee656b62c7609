// The JSON-RPC switch: each method to its answer (answers.hpp), a
// stateless-era result completed, the answer to a message refused before it
// ran, whether a message may wait, and where it runs (dispatchPlaced).
#include "mcp/dispatch.hpp"

#include "core/format.hpp"
#include "core/json.hpp"
#include "mcp/answers.hpp"
#include "mcp/call_pool.hpp"
#include "mcp/scope_gate.hpp"
#include "mcp/server.hpp"
#include "mcp/stateless.hpp"

namespace zonewarden::mcp {

namespace json = core::json;

namespace {

constexpr std::string_view kOK = R"({"ok":true})";

template <typename Rec, typename WriteFn>
std::string listJSON(std::string_view key, const std::vector<Rec>& items, WriteFn write) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key(key);
  w.beginArray();
  for (const auto& it : items) write(w, it);
  w.endArray();
  w.endObject();
  return out;
}

std::optional<ToolCall> toolCallOf(const Request& req) {
  if (req.Method != "tools/call") return std::nullopt;
  return parseToolCall(req.Params);
}

}  // namespace

Response Dispatcher::dispatch(const RequestContext& ctx, std::string_view protocolVersion, const Request& req) const {
  return dispatch(ctx, protocolVersion, req, toolCallOf(req));
}

Response Dispatcher::dispatch(const RequestContext& ctx, std::string_view protocolVersion, const Request& req,
                              const std::optional<ToolCall>& call) const {
  Response r;
  r.ID.assign(req.ID);
  const std::string& m = req.Method;
  const bool stateless = statelessRevision(protocolVersion);
  if (m == "tools/call") {
    answerToolCall(s_, ctx, call, r);
  } else if (m == "tools/list") {
    auto tools = s_.Tools->List();
    std::erase_if(tools, [&](const Tool& t) { return !toolVisible(s_, ctx, t.Name); });
    r.Result = listJSON("tools", tools, writeTool);
  } else if (stateless && removedInStatelessEra(m)) {
    fail(r, kMethodNotFound, "unknown method: " + m);
  } else if (m == "initialize") {
    answerInitialize(s_, protocolVersion, r);
  } else if (m == "ping") {
    r.Result = "{}";
  } else if (m == "initialized" || m == "notifications/initialized") {
    // A notification gets nothing back; a request is acknowledged.
    if (!req.isNotification()) r.Result = kOK;
  } else if (m == "resources/list") {
    r.Result = listJSON("resources", s_.Tools->ListResources(), writeResource);
  } else if (m == "resources/read") {
    answerResourceRead(s_, req, r);
  } else if (m == "prompts/list") {
    r.Result = listJSON("prompts", s_.Tools->ListPrompts(), writePrompt);
  } else if (m == "prompts/get") {
    answerPromptGet(s_, req, r);
  } else if (stateless && m == "server/discover") {
    answerDiscover(s_, r);
  } else if (stateless && m == "resources/templates/list") {
    r.Result = R"({"resourceTemplates":[]})";
  } else {
    fail(r, kMethodNotFound, "unknown method: " + m);
  }
  if (stateless && !r.Error && !r.Result.empty()) r.Result = completeResult(std::move(r.Result), m, s_.ServerInfo);
  return r;
}

Response Dispatcher::refused(std::string_view protocolVersion, const Request& req,
                             const std::optional<ToolCall>& call, std::string_view reason) const {
  Response r;
  r.ID.assign(req.ID);
  if (call) {
    r.Result = callResultJSON(errorObject(reason), true);
    if (statelessRevision(protocolVersion)) r.Result = completeResult(std::move(r.Result), req.Method, s_.ServerInfo);
  } else {
    r.Error = RpcError{kInternalError, std::string(reason)};
  }
  return r;
}

bool Dispatcher::dispatchMayBlock(const Request& req) const { return dispatchMayBlock(req, toolCallOf(req)); }

bool Dispatcher::dispatchMayBlock(const Request& req, const std::optional<ToolCall>& call) const {
  const std::string& m = req.Method;
  if (m == "resources/read" || m == "prompts/get") return true;
  if (m != "tools/call") return false;
  if (s_.Audit) return true;
  // Malformed params or an unknown tool are answered from memory.
  return call && s_.Tools->MayBlock(call->name);
}

boost::asio::awaitable<Response> dispatchPlaced(const Dispatcher& d, CallPool& pool,
                                                const RequestContext& ctx, std::string_view revision,
                                                const Request& msg) {
  // A tools/call's params are parsed here, once, for every later step.
  const std::optional<ToolCall> call = toolCallOf(msg);
  if (!d.dispatchMayBlock(msg, call)) co_return d.dispatch(ctx, revision, msg, call);
  // The caller's share of the pool first: past it the call waits behind
  // the caller's own earlier calls, never behind another agent's.
  auto slot = co_await pool.shares.acquire(ctx.identity, ctx.cancel);
  if (!slot) {
    if (slot.error() == CallShares::Denied::cancelled) {
      // The client went away while the call waited; nobody reads this.
      Response r;
      r.ID.assign(msg.ID);
      r.Error = RpcError{kInternalError, "request cancelled"};
      co_return r;
    }
    d.server().refusals().refused(core::Limit::queuedCallsPerAgent,
                                  fmt::format("mcp: refusing a call of {}: {}", ctx.identity,
                                              slot.error() == CallShares::Denied::queueFull
                                                  ? "its queue of calls waiting for its share is full"
                                                  : "it waited for its share past the queue's time limit"));
    co_return d.refused(revision, msg, call, kTooManyCalls);
  }
  auto r = co_await http::runIfWorker(pool.workers, [&] { return d.dispatch(ctx, revision, msg, call); });
  if (!r) {
    // Never run here instead: a call that may wait would stall every
    // connection of the I/O thread.
    d.server().refusals().refused(
        core::Limit::workerThreads,
        fmt::format("mcp: refusing a call of {}: no worker thread could be started", ctx.identity));
    co_return d.refused(revision, msg, call, kNoWorker);
  }
  co_return std::move(*r);
}

}  // namespace zonewarden::mcp
