// A load-test target: an MCP server on 127.0.0.1:PORT with a "ping" tool,
// served until SIGINT or SIGTERM. Driven by bench/http_load.sh.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "mcp/server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT TOKEN\n", argv[0]);
    return 2;
  }
  using namespace zonewarden;
  auto srv = mcp::NewServer(std::string("127.0.0.1:") + argv[1], "", nullptr, nullptr);
  // One agent, as a token directory would give it: admission runs as in service.
  const std::string token = argv[2];
  srv->IdentifyAgent = [token](std::string_view t) -> std::optional<std::string> {
    if (t == token) return std::string("admin:bench");
    return std::nullopt;
  };
  auto reg = srv->Tools->Register("ping", "liveness", "", [](std::string_view) -> mcp::ToolResult {
    return boost::json::value{{"ok", true}};
  });
  // As the service marks its own ping: answered without the worker pool.
  if (reg) reg = srv->Tools->MarkNonBlocking("ping");
  if (!reg) {
    std::fprintf(stderr, "%s\n", reg.error().message().c_str());
    return 1;
  }

  // Signals are taken by one thread that shuts the server down cleanly.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (void)srv->Shutdown();
  });
  waiter.detach();

  auto st = srv->ListenAndServe();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
