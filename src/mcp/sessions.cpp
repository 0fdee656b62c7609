#include "mcp/sessions.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>

#include <algorithm>

#include "core/crypto.hpp"
#include "core/log.hpp"

namespace zonewarden::mcp {

using namespace std::chrono_literals;

Session::Session(const boost::asio::any_io_executor& ex, std::string id_, std::string proto_, bool legacy_,
                 std::string identity_)
    : id(std::move(id_)),
      proto(std::move(proto_)),
      identity(std::move(identity_)),
      events(ex, kQueueSize, kQueueBytes),
      done(ex, 0),
      lastSeen(Clock::now()),
      legacy(legacy_) {}

std::chrono::nanoseconds Server::sessionTTL() const { return SessionTTL > 0ns ? SessionTTL : 30min; }

std::int64_t Server::maxSessions() const {
  if (MaxSessions == 0) return 256;
  return MaxSessions < 0 ? 0 : MaxSessions;
}

std::int64_t Server::maxSessionsPerAgent() const {
  if (MaxSessionsPerAgent == 0) return 64;
  return MaxSessionsPerAgent < 0 ? 0 : MaxSessionsPerAgent;
}

std::chrono::nanoseconds Server::keepAlive() const {
  std::chrono::nanoseconds ka = KeepAlive > 0ns ? KeepAlive : 15s;
  // An open stream marks its session active on every write: keep at most a
  // third of the lifetime between writes so the sweep never takes it.
  auto third = sessionTTL() / 3;
  if (third < ka) return std::max<std::chrono::nanoseconds>(third, 1s);
  return ka;
}

std::chrono::nanoseconds Server::reapInterval() const {
  return std::max<std::chrono::nanoseconds>(sessionTTL() / 4, 1s);
}

core::Result<std::string> Server::newSessionID() const {
  auto bytes = randomSource(24);
  if (!bytes) return core::fail(bytes.error());
  return "sess-" + core::crypto::base64url(*bytes);
}

core::Result<std::shared_ptr<Session>> Server::mintSession(std::string_view proto, bool legacy, std::int64_t cap,
                                                           std::string_view identity, Refusal* why) {
  auto id = newSessionID();
  if (!id) return core::fail(id.error());
  auto s = std::make_shared<Session>(io_->get_executor(), std::move(*id), std::string(proto), legacy,
                                     std::string(identity));
  const auto share = maxSessionsPerAgent();
  auto refuse = [why](Refusal r) {
    if (why) *why = r;
    return std::shared_ptr<Session>();
  };
  std::lock_guard lock(mu_);
  // Checked under mu_: Drain empties the table under it, and nothing may
  // join the table after that.
  if (draining_.load()) return refuse(Refusal::draining);
  if (cap > 0 && static_cast<std::int64_t>(sessions_.size()) >= cap) return refuse(Refusal::cap);
  auto held = perAgent_.find(identity);
  if (share > 0 && held != perAgent_.end() && held->second >= share) return refuse(Refusal::share);
  if (held == perAgent_.end()) held = perAgent_.emplace(std::string(identity), 0).first;
  ++held->second;
  sessions_.emplace(s->id, s);
  return s;
}

core::Result<std::shared_ptr<Session>> Server::mintCapped(std::string_view proto, bool legacy, std::string_view what,
                                                          std::string_view identity) {
  const auto cap = maxSessions();
  Refusal why = Refusal::cap;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = mintSession(proto, legacy, cap, identity, &why);
    if (!s) {
      core::logf("mcp: cryptographic random source unavailable: %v", s.error());
      return s;
    }
    if (*s || why == Refusal::draining) return s;
    if (attempt == 0) reapSessions(Clock::now());
  }
  if (why == Refusal::share)
    core::logf("mcp: refusing %s for %s, per-agent share %d reached", what, identity, maxSessionsPerAgent());
  else
    core::logf("mcp: refusing %s, session cap %d reached", what, cap);
  return nullptr;
}

std::shared_ptr<Session> Server::eraseLocked(Table::iterator it) {
  std::shared_ptr<Session> s = std::move(it->second);
  sessions_.erase(it);
  if (auto held = perAgent_.find(s->identity); held != perAgent_.end() && --held->second <= 0) perAgent_.erase(held);
  return s;
}

void Server::touchSession(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second->lastSeen = Clock::now();
}

namespace {

template <typename Map>
std::shared_ptr<Session> lookupKind(Map& sessions, std::string_view id, bool legacy,
                                    std::optional<std::string_view> owner) {
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second->legacy != legacy) return nullptr;
  // Another agent's session id must not let a caller act in or read it.
  if (owner && it->second->identity != *owner) return nullptr;
  it->second->lastSeen = Clock::now();
  return it->second;
}

}  // namespace

std::shared_ptr<Session> Server::lookupStreamSession(std::string_view id, std::optional<std::string_view> owner) {
  std::lock_guard lock(mu_);
  return lookupKind(sessions_, id, false, owner);
}

std::shared_ptr<Session> Server::lookupLegacySession(std::string_view id, std::optional<std::string_view> owner) {
  std::lock_guard lock(mu_);
  return lookupKind(sessions_, id, true, owner);
}

bool Server::dropSession(std::string_view id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = eraseLocked(it);
  }
  s->done.close();
  return true;
}

Server::DropResult Server::dropStreamSession(std::string_view id, std::optional<std::string_view> owner) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {false, false};
    if (owner && it->second->identity != *owner) return {false, false};
    if (it->second->legacy) return {true, true};
    s = eraseLocked(it);
  }
  s->done.close();
  return {true, false};
}

int Server::reapSessions(Clock::time_point now) {
  const auto ttl = sessionTTL();
  std::vector<std::shared_ptr<Session>> gone;
  std::size_t live = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->lastSeen > ttl) {
        gone.push_back(eraseLocked(it++));
      } else {
        ++it;
      }
    }
    live = sessions_.size();
  }
  for (auto& s : gone) s->done.close();
  if (!gone.empty()) core::logf("mcp: reaped %d idle session(s), %d live", gone.size(), live);
  return static_cast<int>(gone.size());
}

void Server::startReaper() {
  std::lock_guard lock(mu_);
  if (stopReap_ || reaper_.joinable()) return;
  reaper_ = std::thread([this, interval = reapInterval()] { reapLoop(interval); });
}

void Server::reapLoop(std::chrono::nanoseconds interval) {
  std::unique_lock lock(mu_);
  auto next = Clock::now() + interval;
  while (!reapWake_.wait_until(lock, next, [this] { return stopReap_; })) {
    lock.unlock();
    const auto tick = Clock::now();
    reapSessions(tick);
    lock.lock();
    next = tick + interval;
  }
}

void Server::stopReaper() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopReap_ = true;
    t = std::move(reaper_);
  }
  reapWake_.notify_all();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  else if (t.joinable()) t.detach();
}

}  // namespace zonewarden::mcp
