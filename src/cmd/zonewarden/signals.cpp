#include "cmd/zonewarden/signals.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "mcp/server.hpp"

namespace zonewarden::cmd {

namespace asio = boost::asio;

namespace {

// How long cancelled calls get to answer before the process ends anyway.
constexpr auto kAfterCancel = std::chrono::seconds(5);

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace

struct SignalWatch::State {
  State(mcp::Server& s, std::chrono::nanoseconds g, std::function<void()> r,
        std::function<void(std::string_view)> st)
      : server(s), grace(g), reload(std::move(r)), stopping(std::move(st)), signals(io, SIGTERM, SIGINT, SIGHUP), deadline(io) {}

  void arm() {
    signals.async_wait([this](boost::system::error_code ec, int sig) {
      if (ec) return;
      onSignal(sig);
      arm();
    });
  }

  void onSignal(int sig) {
    if (sig == SIGHUP) {
      if (draining) {
        core::logf("zonewarden: SIGHUP ignored while stopping");
      } else {
        reload();
      }
      return;
    }
    if (draining) {
      core::logf("zonewarden: {} again; exiting now", signalName(sig));
      std::_Exit(1);
    }
    draining = true;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
    if (stopping) stopping(fmt::format("stopping on {}: calls in flight get {}s to finish", signalName(sig), secs));
    server.Drain(grace);
    // After Drain: once this line is out, no new request is served.
    core::logf("zonewarden: {}; stopping: calls in flight get {}s to finish (a second signal exits at once)",
               signalName(sig), secs);
    deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace) + kAfterCancel);
    deadline.async_wait([](boost::system::error_code ec) {
      if (ec) return;
      core::logf("zonewarden: calls still running after they were cancelled; exiting now");
      std::_Exit(1);
    });
  }

  mcp::Server& server;
  const std::chrono::nanoseconds grace;
  const std::function<void()> reload;
  const std::function<void(std::string_view)> stopping;
  asio::io_context io;
  asio::signal_set signals;
  asio::steady_timer deadline;
  bool draining = false;  // on the watch's thread only
  std::thread thread;
};

SignalWatch::SignalWatch(mcp::Server& server, std::chrono::nanoseconds grace, std::function<void()> reload,
                         std::function<void(std::string_view)> stopping)
    : state_(std::make_unique<State>(server, grace, std::move(reload), std::move(stopping))) {
  state_->arm();
  state_->thread = std::thread([st = state_.get()] { st->io.run(); });
}

SignalWatch::~SignalWatch() {
  state_->io.stop();
  state_->thread.join();
}

}  // namespace zonewarden::cmd
