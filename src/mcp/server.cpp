#include "mcp/server.hpp"

#include <boost/asio/io_context.hpp>

#include "core/crypto.hpp"
#include "mcp/sessions.hpp"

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

Server::Server() : randomSource(core::crypto::randomBytes), io_(std::make_unique<boost::asio::io_context>()) {}

Server::~Server() {
  stopReaper();
  // Sessions hold channels on io_; they go before it.
  sessions_.clear();
}

std::unique_ptr<Server> NewServer(std::string addr, std::string path, std::shared_ptr<mcp::Validator> validator,
                                  std::shared_ptr<Registry> registry) {
  std::unique_ptr<Server> s(new Server());
  if (path.empty()) path = "/mcp/sse";
  if (!registry) registry = std::make_shared<Registry>();
  s->Addr = std::move(addr);
  s->StreamPath = defaultStreamPath(path);
  s->Path = std::move(path);
  s->Validator = std::move(validator);
  s->Tools = std::move(registry);
  s->ServerInfo = {{"name", "quorvane-mcp"}, {"version", "0.1.0"}};
  return s;
}

core::Status Server::Shutdown() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stop = std::move(stopServing_);
    stopServing_ = nullptr;
  }
  stopReaper();
  if (stop) stop();
  return {};
}

int Server::SessionCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sessions_.size());
}

std::string Server::BoundAddr() const {
  std::lock_guard lock(mu_);
  return boundAddr_;
}

bool Server::StreamEnabled() const {
  std::lock_guard lock(mu_);
  const std::string sp = StreamPath.empty() ? defaultStreamPath(Path) : StreamPath;
  return sp != Path;
}

bool Server::attachListener(std::string boundAddr, std::function<void()> stopServing) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  boundAddr_ = std::move(boundAddr);
  stopServing_ = std::move(stopServing);
  return true;
}

void Server::fillStreamPath() {
  std::lock_guard lock(mu_);
  if (StreamPath.empty()) StreamPath = defaultStreamPath(Path);
}

bool Server::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zonewarden::mcp
