// Dispatcher hot paths, from raw request bytes to encoded response bytes.
#include <benchmark/benchmark.h>

#include "mcp/dispatch.hpp"
#include "mcp/server.hpp"
#include "metrics/metrics.hpp"

namespace {

using namespace zonewarden;

// The arguments of the tools below, which the handlers never read: the
// calls measure the dispatcher, not a decoder.
struct benchIn {
  std::string zone, name, confirm;
};
const mcp::Field<benchIn> kBenchFields[] = {{.name = "zone", .target = &benchIn::zone, .required = true,
                                             .description = "Zone name"},
                                            {.name = "name", .target = &benchIn::name},
                                            {.name = "confirm", .target = &benchIn::confirm}};

std::unique_ptr<mcp::Server> serverWithTools(int n) {
  auto s = mcp::NewServer("127.0.0.1:0", "", nullptr, nullptr);
  const char* names[] = {"ping", "get_playbook", "setup.status", "setup.apply", "dns.zones",
                         "dns.records.list", "dns.records.ensure", "dns.records.ensure_dual",
                         "dns.records.set_proxied"};
  for (int i = 0; i < n; ++i) {
    const mcp::Declaration<benchIn> d{
        .name = names[i],
        .description = "A tool that does one thing and explains its arguments.",
        .fields = kBenchFields,
        .decode = [](const mcp::Arguments&) -> core::Result<benchIn> { return benchIn{}; }};
    auto st = s->Tools->Declare(d, [](const mcp::RequestContext&, benchIn) -> mcp::ToolResult {
      return boost::json::object{{"ok", true}};
    });
    if (!st) std::abort();
  }
  return s;
}

std::string roundTrip(mcp::Server& s, const mcp::RequestContext& ctx, std::string_view body) {
  auto req = mcp::decodeRequest(body);
  if (!req) std::abort();
  return mcp::writeRPC(s.dispatcher().dispatch(ctx, "2025-06-18", *req));
}

// Argument 1: with the metrics counting every call.
void BM_ToolsCall(benchmark::State& state) {
  auto s = serverWithTools(9);
  if (state.range(0) == 1) {
    s->Metrics = std::make_shared<metrics::Metrics>();
    std::vector<std::string> names;
    for (const auto& t : s->Tools->List()) names.push_back(t.Name);
    s->Metrics->tools().bind(names);
  }
  mcp::RequestContext ctx;
  ctx.identity = "admin:alice";
  const std::string body =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"ping","arguments":{"zone":"example.com"}}})";
  for (auto _ : state) benchmark::DoNotOptimize(roundTrip(*s, ctx, body));
}
BENCHMARK(BM_ToolsCall)->Arg(0)->Arg(1);

void BM_ToolsList(benchmark::State& state) {
  auto s = serverWithTools(9);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  for (auto _ : state) benchmark::DoNotOptimize(roundTrip(*s, {}, body));
}
BENCHMARK(BM_ToolsList);

}  // namespace

BENCHMARK_MAIN();
