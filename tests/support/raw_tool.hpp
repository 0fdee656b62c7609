// Tools for tests, declared through Registry::Declare as the service's own
// tools are, whose handlers read the argument text as the registry hands it
// over ("{}" when the call sent none or null).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "mcp/registry.hpp"

namespace zonewarden::test {

struct RawArguments {
  std::string text;
};

struct RawToolOptions {
  mcp::Effect effect = mcp::Effect::Reads;
  bool mayWait = true;
};

// handler: ToolResult(std::string_view arguments) or
// ToolResult(const RequestContext&, std::string_view arguments). Replaces any
// tool of that name; its input schema is the empty object's.
template <typename Handler>
core::Status addRawTool(mcp::Registry& r, std::string_view name, std::string_view description, Handler handler,
                        RawToolOptions options = {}) {
  const mcp::Declaration<RawArguments> d{
      .name = name,
      .description = description,
      .effect = options.effect,
      .mayWait = options.mayWait,
      .decode = [](const mcp::Arguments& args) -> core::Result<RawArguments> {
        return RawArguments{std::string(args.text())};
      }};
  return r.Declare(d, [h = std::move(handler)](const mcp::RequestContext& ctx, RawArguments in) -> mcp::ToolResult {
    if constexpr (std::is_invocable_v<const Handler&, const mcp::RequestContext&, std::string_view>) {
      return h(ctx, in.text);
    } else {
      return h(std::string_view(in.text));
    }
  });
}

}  // namespace zonewarden::test
