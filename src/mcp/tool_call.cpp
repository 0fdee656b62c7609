// A tools/call through the layers around every tool, each written once,
// outermost first: the tool must exist; one audit entry and one count per
// call, whatever its outcome (record); the token must still be admitted,
// the caller's scope must allow the tool, and a writing tool is refused
// while the failed trail stops writes; the tool itself (Registry::Call: its
// declared gate, its arguments decoded once, its handler); and a value
// JSON cannot carry is a failure, so that the trail records what the
// caller is told. Where the call runs is dispatchPlaced's choice, from the
// tool's declaration.
#include <cmath>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/write_watch.hpp"
#include "identity/scopes.hpp"
#include "mcp/admission.hpp"
#include "mcp/answers.hpp"
#include "mcp/audit_call.hpp"
#include "mcp/call_metrics.hpp"
#include "mcp/scope_gate.hpp"
#include "mcp/server.hpp"

namespace zonewarden::mcp {

namespace bj = boost::json;
namespace json = core::json;

namespace {

std::string formatFloat(double d) { return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"); }

// JSON has no NaN or infinity; a tool that returns one gets told so.
core::Status encodable(const bj::value& v) {
  if (v.is_double() && !std::isfinite(v.get_double()))
    return core::fail(fmt::format("json: unsupported value: {}", formatFloat(v.get_double())));
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o)
      if (auto st = encodable(m.value()); !st) return st;
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (auto st = encodable(e); !st) return st;
  }
  return {};
}

// One tools/call being answered.
class Call {
 public:
  Call(const Server& s, const RequestContext& ctx, Response& r) : s_(s), ctx_(ctx), r_(r) {}

  void toolsCall(const std::optional<ToolCall>& p);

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
  Response& r_;
};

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

}  // namespace

void answerToolCall(const Server& s, const RequestContext& ctx, const std::optional<ToolCall>& p, Response& r) {
  Call(s, ctx, r).toolsCall(p);
}

std::string callResultJSON(std::string text, bool isError) {
  CallResult r{{ToolContent{"text", std::move(text)}}, isError};
  std::string out;
  json::Writer w(out);
  writeCallResult(w, r);
  return out;
}

std::optional<NameAndArgs> nameAndArgs(std::string_view params) {
  auto members = json::rawMembers(params);
  if (!members) return std::nullopt;
  NameAndArgs out;
  if (!stringField(*members, "name", out.name)) return std::nullopt;
  out.arguments = rawField(*members, "arguments");
  return out;
}

std::optional<ToolCall> parseToolCall(std::string_view params) {
  auto p = nameAndArgs(params);
  if (!p) return std::nullopt;
  return ToolCall{std::move(p->name), Arguments(p->arguments)};
}

}  // namespace zonewarden::mcp
