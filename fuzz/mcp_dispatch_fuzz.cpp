// Any bytes as a request body: a decoding error, a JSON-RPC error or a tool
// result, never a crash. The response must always be one JSON value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/server.hpp"

namespace {

using namespace zonewarden;

// The arguments as sent, for a tool that echoes them.
struct rawIn {
  std::string text;
};

mcp::Server& server() {
  static auto s = [] {
    auto srv = mcp::NewServer("127.0.0.1:0", "", nullptr, nullptr);
    auto& r = *srv->Tools;
    const mcp::Declaration<rawIn> echo{
        .name = "echo",
        .decode = [](const mcp::Arguments& a) -> core::Result<rawIn> { return rawIn{std::string(a.text())}; }};
    (void)r.Declare(echo, [](const mcp::RequestContext&, rawIn in) -> mcp::ToolResult {
      return core::json::parse(in.text);
    });
    (void)r.Declare(mcp::Declaration<mcp::NoArguments>{.name = "who"},
                    [](const mcp::RequestContext& c, mcp::NoArguments) -> mcp::ToolResult {
                      return boost::json::value(c.identity);
                    });
    r.RegisterResource("doc://a", "A", "", "", [] { return core::Result<std::string>("a"); });
    r.RegisterPrompt("p", "", {{"zone", "", true}},
                     [](const mcp::PromptArgs& a) { return core::Result<std::string>(a.at("zone")); });
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto req = mcp::decodeRequest(body);
  if (!req) return 0;
  mcp::RequestContext ctx;
  ctx.identity = "read:fuzz";
  auto out = mcp::encodeResponse(server().dispatcher().dispatch(ctx, "2025-06-18", *req));
  if (!core::json::validate(out)) std::abort();
  return 0;
}
