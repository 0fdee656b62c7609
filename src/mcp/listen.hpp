// The listener of a server: checks the paths, builds the routes behind
// admission, binds the address and serves HTTP or HTTPS on the server's
// io_context; stops at once (shutdown) or gracefully (drain). Also the path
// rules and the health endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace boost::asio {
class io_context;
}

namespace zonewarden::mcp {

class Server;
class SessionTable;

// The rules a routed path must meet; an empty value passes. `name` is the
// member's name in the message ("path", "streamPath").
core::Status validateMuxPath(std::string_view name, std::string_view value);
// Both paths, and their collisions with each other and with /healthz.
core::Status validateStreamPath(const Server& s);
// True, after logging a warning, when StreamPath equals Path (which turns
// the streamable endpoint off).
bool warnIfStreamDisabled(const Server& s);

// GET /healthz: {"status":"ok"}, with or without a token.
boost::asio::awaitable<void> handleHealth(http::Request& req, http::ResponseWriter& w);

class Listener {
 public:
  // The server, its session table and its io_context outlive the listener.
  Listener(Server& s, SessionTable& sessions, boost::asio::io_context& io) : s_(s), sessions_(sessions), io_(io) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Server::ListenAndServe.
  core::Status serve();
  // Stops the HTTP server if one is running; refuses any later one.
  void shutdown();
  // Server::Drain.
  void drain(std::chrono::nanoseconds grace);
  bool draining() const noexcept { return draining_.load(); }

  // Around each request that serve() serves: enterRequest is false, and the
  // request is to be refused, once draining has begun; every true is
  // matched by one leaveRequest.
  bool enterRequest() noexcept;
  void leaveRequest() noexcept;

  // Records the bound address, how to stop serving and how to stop
  // accepting connections (for drain; optional); false when the server was
  // shut down or began draining first (the caller then closes its socket).
  bool attachListener(std::string boundAddr, std::function<void()> stopServing,
                      std::function<void()> stopAccepting = {});
  // Fills an empty StreamPath with the default derived from Path.
  void fillStreamPath();
  bool closed() const;
  std::string boundAddr() const;
  bool streamEnabled() const;

 private:
  Server& s_;
  SessionTable& sessions_;
  boost::asio::io_context& io_;
  mutable std::mutex mu_;
  std::function<void()> stopServing_;  // set once serving; stops the HTTP server
  std::function<void()> stopAccepting_;
  std::string boundAddr_;
  bool closed_ = false;
  std::atomic<bool> draining_{false};
  std::atomic<std::int64_t> inFlight_{0};  // requests inside enterRequest/leaveRequest
};

}  // namespace zonewarden::mcp
