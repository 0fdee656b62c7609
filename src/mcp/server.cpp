#include "mcp/server.hpp"

#include <boost/asio/io_context.hpp>

#include "http/body_budget.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/listen.hpp"
#include "mcp/transport_checks.hpp"

namespace zonewarden::mcp {

namespace {

bool endsWithSSE(std::string_view p) { return p.ends_with("/sse"); }

}  // namespace

std::string defaultStreamPath(std::string_view path) {
  if (endsWithSSE(path) && path.size() > 4) return std::string(path.substr(0, path.size() - 4));
  return "/mcp";
}

std::string messagePath(std::string_view path) {
  if (endsWithSSE(path)) path.remove_suffix(4);
  return std::string(path) + "/message";
}

Server::Server()
    : io_(std::make_unique<boost::asio::io_context>()),
      bodies_(std::make_unique<http::BodyBudget>(kDefaultBodyBytesTotal, kDefaultBodyBytesPerAgent)),
      sessions_(*this, *io_),
      dispatcher_(std::make_unique<Dispatcher>(*this)),
      listener_(std::make_unique<Listener>(*this, sessions_, *io_)) {}

Server::~Server() {
  // Explicit steps before the members go: no serving and no reaper, then
  // every session ended while io_, which holds their signals, still exists.
  (void)Shutdown();
  sessions_.endAll();
}

std::map<std::string, std::string> defaultServerInfo() { return {{"name", "quorvane-mcp"}, {"version", "0.1.0"}}; }

std::unique_ptr<Server> NewServer(std::string addr, std::string path, std::shared_ptr<mcp::Validator> validator,
                                  std::shared_ptr<Registry> registry, std::map<std::string, std::string> info) {
  std::unique_ptr<Server> s(new Server());
  if (path.empty()) path = "/mcp/sse";
  if (!registry) registry = std::make_shared<Registry>();
  s->Addr = std::move(addr);
  s->StreamPath = defaultStreamPath(path);
  s->Path = std::move(path);
  s->Validator = std::move(validator);
  s->Tools = std::move(registry);
  s->ServerInfo = std::move(info);
  return s;
}

core::Status Server::ListenAndServe() { return listener_->serve(); }

void Server::Drain(std::chrono::nanoseconds grace) { listener_->drain(grace); }

std::string Server::BoundAddr() const { return listener_->boundAddr(); }

bool Server::StreamEnabled() const { return listener_->streamEnabled(); }

core::Status Server::Shutdown() {
  listener_->shutdown();
  sessions_.stopReaper();
  return {};
}

}  // namespace zonewarden::mcp
