// The dispatcher: one decoded JSON-RPC message in, its response out. Every
// problem becomes a JSON-RPC error or a tool result with isError; nothing
// here fails as a whole. A plain synchronous function: where it runs (the
// connection's thread or the worker pool) is dispatchPlaced's choice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "mcp/context.hpp"
#include "mcp/envelope.hpp"
#include "mcp/tool.hpp"

namespace zonewarden::mcp {

class Server;
struct CallPool;

// A tools/call's params, parsed once for the whole call: the tool's name
// and its arguments.
struct ToolCall {
  std::string name;
  Arguments arguments;
};

// The params of a tools/call; nullopt when they are absent, not an object,
// or the name is not a string. Views into params, which must outlive it.
std::optional<ToolCall> parseToolCall(std::string_view params);

class Dispatcher {
 public:
  // Reads the server's registry, information and audit settings; the
  // server outlives the dispatcher.
  explicit Dispatcher(const Server& s) : s_(s) {}

  Response dispatch(const RequestContext& ctx, std::string_view protocolVersion, const Request& req) const;
  // The same with a tools/call's params parsed already (nullopt: malformed,
  // or another method).
  Response dispatch(const RequestContext& ctx, std::string_view protocolVersion, const Request& req,
                    const std::optional<ToolCall>& call) const;
  // Whether dispatching this message may wait on I/O: a tools/call of a tool
  // not marked non-blocking, any tools/call while an audit sink is attached
  // (each entry is forced to storage), resources/read and prompts/get (their
  // producers are arbitrary). Everything else answers from memory.
  bool dispatchMayBlock(const Request& req) const;
  bool dispatchMayBlock(const Request& req, const std::optional<ToolCall>& call) const;
  // The answer to a message refused before it could run: a tool error
  // with the reason for a tools/call, a JSON-RPC error otherwise.
  Response refused(std::string_view protocolVersion, const Request& req, const std::optional<ToolCall>& call,
                   std::string_view reason) const;
  const Server& server() const noexcept { return s_; }

 private:
  const Server& s_;
};

// The answer to a call past its agent's queue bound or queue wait.
inline constexpr std::string_view kTooManyCalls = "too many calls in flight for this agent; retry shortly";
// The answer to a call that may wait when no worker thread can be started.
inline constexpr std::string_view kNoWorker = "no worker thread available; retry shortly";

// Dispatches one message: on `pool` when it may wait on I/O, in a slot of
// the caller's share of it (CallShares), otherwise on the calling
// thread. A call past its agent's queue bound, or that waited past the
// queue's time limit, gets kTooManyCalls (logged as a run of refusals).
// ctx and msg must stay alive until it completes.
boost::asio::awaitable<Response> dispatchPlaced(const Dispatcher& d, CallPool& pool,
                                                const RequestContext& ctx, std::string_view revision,
                                                const Request& msg);

}  // namespace zonewarden::mcp
