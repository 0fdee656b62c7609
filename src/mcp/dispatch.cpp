#include "mcp/dispatch.hpp"

#include <chrono>
#include <cmath>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/write_watch.hpp"
#include "http/worker_pool.hpp"
#include "identity/scopes.hpp"
#include "mcp/admission.hpp"
#include "mcp/audit_call.hpp"
#include "mcp/scope_gate.hpp"
#include "mcp/server.hpp"
#include "mcp/stateless.hpp"
#include "mcp/transport_checks.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::mcp {

namespace bj = boost::json;
namespace json = core::json;

namespace {

// The library's instructions for a server whose information has none; the
// application always gives its own.
constexpr std::string_view kDefaultInstructions =
    "Quorvane host agent. Call tools/list, then agent.ping. Use *.list tools to discover resource names/ids "
    "before get/start/stop/delete. Each tool description explains arguments, enums, and the recommended workflow.";

constexpr std::string_view kOK = R"({"ok":true})";

struct NameAndArgs {
  std::string name;
  std::string_view arguments;  // raw, possibly empty
};

// The "name" string and the raw "arguments" of a params object; nullopt
// when params are absent, not an object, or the name is not a string.
std::optional<NameAndArgs> nameAndArgs(std::string_view params) {
  auto members = json::rawMembers(params);
  if (!members) return std::nullopt;
  NameAndArgs out;
  if (!stringField(*members, "name", out.name)) return std::nullopt;
  out.arguments = rawField(*members, "arguments");
  return out;
}

// Prompt arguments: an object of strings; null or missing means none.
std::optional<PromptArgs> promptArgs(std::string_view raw) {
  PromptArgs out;
  if (raw.empty() || raw == "null") return out;
  auto members = json::rawMembers(raw);
  if (!members) return std::nullopt;
  for (const auto& m : *members) {
    auto s = rawString(m.raw, m.key);
    if (!s) return std::nullopt;
    out.insert_or_assign(m.key, s->value_or(std::string()));
  }
  return out;
}

std::string formatFloat(double d) { return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"); }

// JSON has no NaN or infinity; a tool that returns one gets told so.
core::Status encodable(const bj::value& v) {
  if (v.is_double() && !std::isfinite(v.get_double()))
    return core::fail(core::format("json: unsupported value: %s", formatFloat(v.get_double())));
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o)
      if (auto st = encodable(m.value()); !st) return st;
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (auto st = encodable(e); !st) return st;
  }
  return {};
}

std::string callResultJSON(std::string text, bool isError) {
  CallResult r{{ToolContent{"text", std::move(text)}}, isError};
  std::string out;
  json::Writer w(out);
  writeCallResult(w, r);
  return out;
}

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

// One tool call in the metrics, when the server keeps them: by the tier
// word of the caller's identity ("write:bob" -> "write").
class CallMetrics {
 public:
  CallMetrics(const Server& s, const RequestContext& ctx) : m_(s.Metrics.get()), ctx_(ctx) {
    if (m_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  void done(std::string_view tool, metrics::ToolCalls::Outcome outcome) const {
    if (m_ == nullptr) return;
    std::string_view id = ctx_.identity;
    m_->tools().record(tool, id.substr(0, id.find(':')), outcome, std::chrono::steady_clock::now() - start_);
  }

 private:
  metrics::Metrics* m_;
  const RequestContext& ctx_;
  std::chrono::steady_clock::time_point start_{};
};

void fail(Response& r, std::int64_t code, std::string message) { r.Error = RpcError{code, std::move(message)}; }

// One message being answered.
class Call {
 public:
  Call(const Server& s, const RequestContext& ctx, const Request& req, Response& r)
      : s_(s), ctx_(ctx), req_(req), r_(r) {}

  void initialize(std::string_view protocolVersion);
  void discover();
  void toolsCall(const std::optional<ToolCall>& p);
  void resourcesRead();
  void promptsGet();

 private:
  using Kind = metrics::ToolCalls::Outcome;
  // What one tool call came to: the reason of a failure or denial, the
  // encoded value of a success.
  struct Outcome {
    Kind kind;
    std::string reason;
    std::string result;
    // A failure after a write request had left, of a call whose client
    // went away: the change may have been made.
    bool unknown = false;
  };
  Outcome run(const ToolCall& c) const;
  // What a writing tool's first outward write waits for: the caller still
  // holds its token, and the trail has the call's "started" entry.
  core::Status beforeFirstWrite(const ToolCall& c) const;
  // The trail's entry and the call's count.
  void record(const ToolCall& c, const Outcome& o, const CallMetrics& counted) const;

  const Server& s_;
  const RequestContext& ctx_;
  const Request& req_;
  Response& r_;
};

// A map: members in byte order, sub-capabilities never announced.
void writeCapabilities(json::Writer& w, const Registry& reg) {
  w.beginObject();
  for (auto [name, on] : {std::pair{"prompts", reg.HasPrompts()}, std::pair{"resources", reg.HasResources()},
                          std::pair{"tools", true}}) {
    if (!on) continue;
    w.key(name);
    w.beginObject();
    w.endObject();
  }
  w.endObject();
}

std::string_view instructionsOf(const std::map<std::string, std::string>& info) {
  auto it = info.find("instructions");
  return it != info.end() && !it->second.empty() ? std::string_view(it->second) : kDefaultInstructions;
}

void Call::discover() {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("supportedVersions");
  writeRevisionsServed(w);
  w.key("capabilities");
  writeCapabilities(w, *s_.Tools);
  w.key("instructions");
  w.string(instructionsOf(s_.ServerInfo));
  w.endObject();
  r_.Result = std::move(out);
}

void Call::initialize(std::string_view protocolVersion) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("protocolVersion");
  w.string(protocolVersion);
  w.key("capabilities");
  writeCapabilities(w, *s_.Tools);
  w.key("serverInfo");
  w.beginObject();
  for (const auto& [k, v] : s_.ServerInfo) {
    w.key(k);
    w.string(v);
  }
  w.endObject();
  w.key("instructions");
  w.string(instructionsOf(s_.ServerInfo));
  w.endObject();
  r_.Result = std::move(out);
}

// The layers around every tool call, each written once, outermost first:
// the tool must exist; one audit entry and one count per call, whatever
// its outcome (record); a writing tool is refused while the failed trail
// stops writes; the tool itself (Registry::Call: its declared gate, its
// arguments decoded once, its handler); and a value JSON cannot carry is a
// failure, so that the trail records what the caller is told. Where the
// call runs is dispatchPlaced's choice, from the tool's declaration.
void Call::toolsCall(const std::optional<ToolCall>& p) {
  if (!p || p->name.empty()) {
    // Malformed params leave their line too: the trail shows every attempt.
    const Peer* peer = ctx_.peer ? &*ctx_.peer : nullptr;
    auditCall(s_, ctx_, peer, p ? p->name : std::string(), Arguments({}), "denied", "name required");
    return fail(r_, kInvalidParams, "name required");
  }
  CallMetrics counted(s_, ctx_);
  if (!s_.Tools->Has(p->name)) {
    record(*p, Outcome{Kind::denied, "unknown tool", {}}, counted);
    return fail(r_, kInvalidParams, "Unknown tool: " + p->name);
  }
  Outcome o = run(*p);
  record(*p, o, counted);
  r_.Result = o.kind == Kind::success ? callResultJSON(std::move(o.result), false)
                                      : callResultJSON(errorObject(o.reason), true);
}

Call::Outcome Call::run(const ToolCall& c) const {
  auto failure = [](std::string reason) { return Outcome{Kind::failure, std::move(reason), {}}; };
  // A refusal of the caller's scope is a denial, in the trail and the counts.
  auto refused = [&](const core::Error& e) {
    return e.is(identity::kScopeDenied) ? Outcome{Kind::denied, e.message(), {}} : failure(e.message());
  };
  // A call admitted before a reload took its token away (one that waited
  // for its share, or whose body was slow) goes no further.
  if (!stillAdmitted(s_, ctx_)) return Outcome{Kind::denied, std::string(kTokenRevoked), {}};
  if (auto st = judgeTool(s_, ctx_, c.name); !st) return refused(st.error());
  if (writesRefused(s_, c.name)) return failure(std::string(kWritesRefused));
  ToolResult res;
  if (!s_.Tools->Writes(c.name)) {
    res = s_.Tools->Call(ctx_, c.name, c.arguments);
  } else {
    core::WriteWatch writes([this, &c] { return beforeFirstWrite(c); });
    RequestContext wctx = ctx_;
    wctx.writes = &writes;
    res = s_.Tools->Call(wctx, c.name, c.arguments);
    // What the handler removed goes to the call's own entry.
    ctx_.auditBefore = std::move(wctx.auditBefore);
    if (!res && writes.sent() && ctx_.cancel.cancelled()) {
      Outcome o = failure(res.error().message());
      o.unknown = true;
      return o;
    }
  }
  if (!res) return refused(res.error());
  if (auto st = encodable(*res); !st) {
    return failure("tool " + c.name + " returned a value that cannot be encoded: " + st.error().message());
  }
  return Outcome{Kind::success, {}, json::write(*res)};
}

void Call::record(const ToolCall& c, const Outcome& o, const CallMetrics& counted) const {
  const Peer* peer = ctx_.peer ? &*ctx_.peer : nullptr;
  const std::string_view word = o.unknown                ? "unknown"
                                : o.kind == Kind::success ? "success"
                                : o.kind == Kind::denied  ? "denied"
                                                          : "failure";
  auditCall(s_, ctx_, peer, c.name, c.arguments, word, o.reason);
  counted.done(c.name, o.kind);
}

core::Status Call::beforeFirstWrite(const ToolCall& c) const {
  if (!stillAdmitted(s_, ctx_)) return core::fail(std::string(kTokenRevoked));
  if (!s_.Audit) return {};
  const Peer* peer = ctx_.peer ? &*ctx_.peer : nullptr;
  auto st = auditStarted(s_, ctx_, peer, c.name, c.arguments);
  if (!st && s_.AuditRefusesWrites) return core::fail(std::string(kWritesRefused));
  return {};
}

void Call::resourcesRead() {
  auto uri = stringMember(req_.Params, "uri");
  if (!uri || !*uri || (*uri)->empty()) return fail(r_, kInvalidParams, "uri required");
  auto body = s_.Tools->ReadResource(**uri);
  if (!body) {
    fail(r_, kInvalidParams, body.error().message());
    // An unknown URI names itself, so a client can tell it from a failing
    // producer.
    if (body.error().is(ErrUnknownResource)) {
      json::Writer w(r_.Error->Data);
      w.beginObject();
      w.key("uri");
      w.string(**uri);
      w.endObject();
    }
    return;
  }
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("contents");
  w.beginArray();
  w.beginObject();
  w.key("uri");
  w.string(**uri);
  w.key("mimeType");
  w.string(body->mimeType);
  w.key("text");
  w.string(body->text);
  w.endObject();
  w.endArray();
  w.endObject();
  r_.Result = std::move(out);
}

void Call::promptsGet() {
  auto p = nameAndArgs(req_.Params);
  std::optional<PromptArgs> args;
  if (p) args = promptArgs(p->arguments);
  if (!p || !args || p->name.empty()) return fail(r_, kInvalidParams, "name required");
  auto text = s_.Tools->GetPrompt(p->name, *args);
  if (!text) return fail(r_, kInvalidParams, text.error().message());
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("description");
  w.string(text->description);
  w.key("messages");
  w.beginArray();
  w.beginObject();
  w.key("role");
  w.string("user");
  w.key("content");
  w.beginObject();
  w.key("type");
  w.string("text");
  w.key("text");
  w.string(text->text);
  w.endObject();
  w.endObject();
  w.endArray();
  w.endObject();
  r_.Result = std::move(out);
}

}  // namespace

std::optional<ToolCall> parseToolCall(std::string_view params) {
  auto p = nameAndArgs(params);
  if (!p) return std::nullopt;
  return ToolCall{std::move(p->name), Arguments(p->arguments)};
}

namespace {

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
  Call d(s_, ctx, req, r);
  const std::string& m = req.Method;
  const bool stateless = statelessRevision(protocolVersion);
  if (m == "tools/call") {
    d.toolsCall(call);
  } else if (m == "tools/list") {
    auto tools = s_.Tools->List();
    std::erase_if(tools, [&](const Tool& t) { return !toolVisible(s_, ctx, t.Name); });
    r.Result = listJSON("tools", tools, writeTool);
  } else if (stateless && removedInStatelessEra(m)) {
    fail(r, kMethodNotFound, "unknown method: " + m);
  } else if (m == "initialize") {
    d.initialize(protocolVersion);
  } else if (m == "ping") {
    r.Result = "{}";
  } else if (m == "initialized" || m == "notifications/initialized") {
    // A notification gets nothing back; a request is acknowledged.
    if (!req.isNotification()) r.Result = kOK;
  } else if (m == "resources/list") {
    r.Result = listJSON("resources", s_.Tools->ListResources(), writeResource);
  } else if (m == "resources/read") {
    d.resourcesRead();
  } else if (m == "prompts/list") {
    r.Result = listJSON("prompts", s_.Tools->ListPrompts(), writePrompt);
  } else if (m == "prompts/get") {
    d.promptsGet();
  } else if (stateless && m == "server/discover") {
    d.discover();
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

boost::asio::awaitable<Response> dispatchPlaced(const Dispatcher& d, http::WorkerPool& pool,
                                                const RequestContext& ctx, std::string_view revision,
                                                const Request& msg) {
  // A tools/call's params are parsed here, once, for every later step.
  const std::optional<ToolCall> call = toolCallOf(msg);
  if (!d.dispatchMayBlock(msg, call)) co_return d.dispatch(ctx, revision, msg, call);
  // The caller's share of the pool first: past it the call waits behind
  // the caller's own earlier calls, never behind another agent's.
  auto slot = co_await pool.shares().acquire(ctx.identity, ctx.cancel);
  if (!slot) {
    if (slot.error() == http::CallShares::Denied::cancelled) {
      // The client went away while the call waited; nobody reads this.
      Response r;
      r.ID.assign(msg.ID);
      r.Error = RpcError{kInternalError, "request cancelled"};
      co_return r;
    }
    d.server().refusals().refused(core::Limit::queuedCallsPerAgent, core::format(
        "mcp: refusing a call of %s: %s", ctx.identity,
        slot.error() == http::CallShares::Denied::queueFull ? "its queue of calls waiting for its share is full"
                                                            : "it waited for its share past the queue's time limit"));
    co_return d.refused(revision, msg, call, kTooManyCalls);
  }
  auto r = co_await http::runIfWorker(pool, [&] { return d.dispatch(ctx, revision, msg, call); });
  if (!r) {
    // Never run here instead: a call that may wait would stall every
    // connection of the I/O thread.
    d.server().refusals().refused(
        core::Limit::workerThreads,
        core::format("mcp: refusing a call of %s: no worker thread could be started", ctx.identity));
    co_return d.refused(revision, msg, call, kNoWorker);
  }
  co_return std::move(*r);
}

}  // namespace zonewarden::mcp
