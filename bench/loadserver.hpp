// What the load-test servers (bench/*_loadserver_bench.cpp) share: one
// admitted agent and a clean stop on SIGINT or SIGTERM.
#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "mcp/server.hpp"

namespace zonewarden::bench {

// One agent, as a token directory would give it: the bearer `token` is
// admin:bench, any other is refused, so admission runs as in the service.
inline void admitOneAgent(mcp::Server& srv, std::string token) {
  srv.IdentifyAgent = [token = std::move(token)](std::string_view t) -> std::optional<std::string> {
    if (t == token) return std::string("admin:bench");
    return std::nullopt;
  };
}

// Blocks SIGINT and SIGTERM in the calling thread (and so in the threads it
// starts afterwards), ignores SIGPIPE, and runs stop on a detached thread of
// its own once either signal arrives.
inline void stopOnSignal(std::function<void()> stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::thread([set, stop = std::move(stop)] {
    int sig = 0;
    sigwait(&set, &sig);
    stop();
  }).detach();
}

}  // namespace zonewarden::bench
