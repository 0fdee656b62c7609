// The dispatcher's answers, one file per kind of method: the server's
// self-description (lifecycle.cpp), tool calls (tool_call.cpp), resources
// and prompts (resources_prompts.cpp). Each writes its result, or its
// JSON-RPC error, into the response the switch in dispatch.cpp made.
// Internal to the dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/context.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/envelope.hpp"

namespace zonewarden::mcp {

class Server;

inline void fail(Response& r, std::int64_t code, std::string message) { r.Error = RpcError{code, std::move(message)}; }

// The result of initialize, and of server/discover in the stateless era.
void answerInitialize(const Server& s, std::string_view protocolVersion, Response& r);
void answerDiscover(const Server& s, Response& r);

// A tools/call through its layers (see tool_call.cpp); p is nullopt when
// the params were malformed.
void answerToolCall(const Server& s, const RequestContext& ctx, const std::optional<ToolCall>& p, Response& r);
// A tool result of one text item.
std::string callResultJSON(std::string text, bool isError);

void answerResourceRead(const Server& s, const Request& req, Response& r);
void answerPromptGet(const Server& s, const Request& req, Response& r);

struct NameAndArgs {
  std::string name;
  std::string_view arguments;  // raw, possibly empty
};

// The "name" string and the raw "arguments" of a params object; nullopt
// when params are absent, not an object, or the name is not a string.
std::optional<NameAndArgs> nameAndArgs(std::string_view params);

}  // namespace zonewarden::mcp
