#include "mcp/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/crypto.hpp"
#include "core/log.hpp"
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
  perAgent_.clear();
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

void Server::Drain(std::chrono::nanoseconds grace) {
  std::vector<std::shared_ptr<Session>> ended;
  std::function<void()> stopAccepting;
  bool serving = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || draining_.load()) return;
    draining_.store(true);
    for (auto it = sessions_.begin(); it != sessions_.end();) ended.push_back(eraseLocked(it++));
    stopAccepting = std::move(stopAccepting_);
    serving = stopServing_ != nullptr;
  }
  // Every stream ends with its session; nothing can mint a new one now.
  for (auto& s : ended) s->done.close();
  if (stopAccepting) stopAccepting();
  if (!serving) {
    // Not serving (yet): a later attachListener sees draining_ and refuses.
    finishDrain();
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(*io_, grace);
  timer->async_wait([this, timer, grace](boost::system::error_code ec) {
    if (ec || drained_.load()) return;
    core::logf("mcp: %d request(s) still running after %dms; cancelling them", inFlight_.load(),
               std::chrono::duration_cast<std::chrono::milliseconds>(grace).count());
    finishDrain();
  });
  // The last request to leave finishes the drain when there is one.
  if (inFlight_.load() == 0) finishDrain();
}

bool Server::enterRequest() noexcept {
  inFlight_.fetch_add(1);
  // Against Drain, which raises draining_ before it reads inFlight_: either
  // it sees this request, or this request sees draining_ (both seq_cst).
  if (!draining_.load()) return true;
  leaveRequest();
  return false;
}

void Server::leaveRequest() noexcept {
  if (inFlight_.fetch_sub(1) == 1 && draining_.load()) finishDrain();
}

void Server::finishDrain() {
  if (drained_.exchange(true)) return;
  (void)Shutdown();
}

bool Server::attachListener(std::string boundAddr, std::function<void()> stopServing,
                            std::function<void()> stopAccepting) {
  std::lock_guard lock(mu_);
  if (closed_ || draining_.load()) return false;
  boundAddr_ = std::move(boundAddr);
  stopServing_ = std::move(stopServing);
  stopAccepting_ = std::move(stopAccepting);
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
