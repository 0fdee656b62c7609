// A load-test target: an MCP server on 127.0.0.1:PORT with a "ping" tool,
// and "bench.big" whose answer is about a megabyte (run on the worker pool,
// as the DNS tools are), served until SIGINT or SIGTERM. Driven by bench/http_load.sh and, with
// --tls, by bench/http2_load.sh. PORT 0 takes a free port; the log line
// "mcp: listening on 127.0.0.1:N" names it.
//
// With --tls CERT KEY it serves HTTPS with that certificate and key, as the
// service does when configured with them.
//
// With --no-admission it serves the same streamable endpoint handlers on
// the same HTTP server without the admission middleware (no bearer check,
// no caller record, no origin check, sessions of the empty identity): the
// baseline that shows what admission costs per request. The service itself
// cannot serve a route that way; this benchmark calls the handlers directly.
#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/call_pool.hpp"
#include "mcp/listen.hpp"
#include "mcp/server.hpp"
#include "mcp/streamable.hpp"

#include "loadserver.hpp"

namespace {

using namespace zonewarden;

int serveWithoutAdmission(mcp::Server& s, const char* port) {
  s.listener().fillStreamPath();
  mcp::CallPool pool;
  http::Router r;
  r.handle("GET", "/healthz", mcp::handleHealth);
  // What admission would attach: nobody, and the request's cancellation.
  r.handle("POST", s.StreamPath, [&](http::Request& q, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    mcp::RequestContext ctx;
    ctx.cancel = q.done;
    co_await mcp::handleStreamPost(s, pool, ctx, q, w);
  });
  r.handle("DELETE", s.StreamPath, [&](http::Request& q, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    mcp::RequestContext ctx;
    ctx.cancel = q.done;
    co_await mcp::handleStreamDelete(s, ctx, q, w);
  });
  http::Server httpSrv(s.ioContext(), r.handler());
  auto bound = httpSrv.listen(std::string("127.0.0.1:") + port);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().message().c_str());
    return 1;
  }
  if (!s.listener().attachListener(*bound, [&httpSrv] { httpSrv.shutdown(); })) return 0;
  (void)httpSrv.serve();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool open = argc == 4 && std::string_view(argv[3]) == "--no-admission";
  const bool tls = argc == 6 && std::string_view(argv[3]) == "--tls";
  if (argc != 3 && !open && !tls) {
    std::fprintf(stderr, "usage: %s PORT TOKEN [--no-admission | --tls CERT KEY]\n", argv[0]);
    return 2;
  }
  using namespace zonewarden;
  auto srv = mcp::NewServer(std::string("127.0.0.1:") + argv[1], "", nullptr, nullptr);
  if (tls) {
    srv->TLSCertFile = argv[4];
    srv->TLSKeyFile = argv[5];
  }
  bench::admitOneAgent(*srv, argv[2]);
  // The one agent opens every session of the memory figure (256 streams),
  // past the share that keeps one agent from holding the service.
  srv->MaxSessionsPerAgent = -1;
  // As the service declares its own ping: answered without the worker pool.
  const mcp::Declaration<mcp::NoArguments> ping{.name = "ping", .description = "liveness", .mayWait = false};
  const mcp::Declaration<mcp::NoArguments> big{.name = "bench.big", .description = "about a megabyte"};
  auto reg = srv->Tools->Declare(ping, [](const mcp::RequestContext&, mcp::NoArguments) -> mcp::ToolResult {
    return boost::json::value{{"ok", true}};
  });
  if (reg) {
    reg = srv->Tools->Declare(big, [](const mcp::RequestContext&, mcp::NoArguments) -> mcp::ToolResult {
      return boost::json::value{{"pad", std::string(1000000, 'x')}};
    });
  }
  if (!reg) {
    std::fprintf(stderr, "%s\n", reg.error().message().c_str());
    return 1;
  }

  bench::stopOnSignal([&srv] { (void)srv->Shutdown(); });

  if (open) return serveWithoutAdmission(*srv, argv[1]);
  auto st = srv->ListenAndServe();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
