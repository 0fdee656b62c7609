#include "mcp/sessions.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <vector>

#include "core/crypto.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"

namespace zonewarden::mcp {

using namespace std::chrono_literals;

SessionTable::SessionTable(const Server& settings, boost::asio::io_context& io)
    : randomSource(core::crypto::randomBytes), settings_(settings), io_(io) {}

SessionTable::~SessionTable() { stopReaper(); }

std::chrono::nanoseconds SessionTable::sessionTTL() const {
  return settings_.SessionTTL > 0ns ? settings_.SessionTTL : 30min;
}

std::int64_t SessionTable::maxSessions() const {
  const auto max = settings_.MaxSessions;
  if (max == 0) return core::limits::kSessions;
  return max < 0 ? 0 : max;
}

std::int64_t SessionTable::maxSessionsPerAgent() const {
  const auto share = settings_.MaxSessionsPerAgent;
  if (share == 0) return core::limits::kSessionsPerAgent;
  return share < 0 ? 0 : share;
}

std::chrono::nanoseconds SessionTable::keepAlive() const {
  std::chrono::nanoseconds ka = settings_.KeepAlive > 0ns ? settings_.KeepAlive : 15s;
  // An open stream marks its session active on every write: keep at most a
  // third of the lifetime between writes so the sweep never takes it.
  auto third = sessionTTL() / 3;
  if (third < ka) return std::max<std::chrono::nanoseconds>(third, 1s);
  return ka;
}

std::chrono::nanoseconds SessionTable::reapInterval() const {
  return std::max<std::chrono::nanoseconds>(sessionTTL() / 4, 1s);
}

core::Result<std::string> SessionTable::newSessionID() const {
  auto bytes = randomSource(24);
  if (!bytes) return core::fail(bytes.error());
  return "sess-" + core::crypto::base64url(*bytes);
}

core::Result<std::shared_ptr<Session>> SessionTable::mintSession(std::string_view proto, bool legacy,
                                                                 std::string_view identity, Refusal& why) {
  auto id = newSessionID();
  if (!id) return core::fail(id.error());
  auto s = std::make_shared<Session>(io_.get_executor(), std::move(*id), std::string(proto), legacy,
                                     std::string(identity));
  const auto cap = maxSessions();
  const auto share = maxSessionsPerAgent();
  auto refuse = [&why](Refusal r) {
    why = r;
    return std::shared_ptr<Session>();
  };
  std::lock_guard lock(mu_);
  // Checked under mu_: endAll empties the table under it, and nothing may
  // join the table after a drain's.
  if (refuseNew_) return refuse(Refusal::draining);
  if (cap > 0 && static_cast<std::int64_t>(sessions_.size()) >= cap) return refuse(Refusal::cap);
  if (share > 0 && std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& kv) {
                     return kv.second->identity == identity;
                   }) >= share) {
    return refuse(Refusal::share);
  }
  sessions_.emplace(s->id, s);
  return s;
}

core::Result<std::shared_ptr<Session>> SessionTable::mintCapped(std::string_view proto, bool legacy,
                                                                std::string_view what, std::string_view identity) {
  Refusal why = Refusal::cap;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = mintSession(proto, legacy, identity, why);
    if (!s) {
      core::logf("mcp: cryptographic random source unavailable: {}", s.error());
      return s;
    }
    if (*s || why == Refusal::draining) return s;
    if (attempt == 0) reapSessions(Clock::now());
  }
  if (why == Refusal::share)
    settings_.refusals().refused(
        core::Limit::sessionsPerAgent,
        fmt::format("mcp: refusing {} for {}, per-agent share {} reached", what, identity, maxSessionsPerAgent()));
  else
    settings_.refusals().refused(core::Limit::sessions,
                                 fmt::format("mcp: refusing {}, session cap {} reached", what, maxSessions()));
  return nullptr;
}

std::shared_ptr<Session> SessionTable::eraseLocked(Table::iterator it) {
  std::shared_ptr<Session> s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

void SessionTable::touchSession(std::string_view id) {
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

std::shared_ptr<Session> SessionTable::lookupStreamSession(std::string_view id,
                                                           std::optional<std::string_view> owner) {
  std::lock_guard lock(mu_);
  return lookupKind(sessions_, id, false, owner);
}

std::shared_ptr<Session> SessionTable::lookupLegacySession(std::string_view id,
                                                           std::optional<std::string_view> owner) {
  std::lock_guard lock(mu_);
  return lookupKind(sessions_, id, true, owner);
}

bool SessionTable::dropSession(std::string_view id) {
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

SessionTable::DropResult SessionTable::dropStreamSession(std::string_view id, std::optional<std::string_view> owner) {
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

int SessionTable::reapSessions(Clock::time_point now) {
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
  if (!gone.empty()) core::logf("mcp: reaped {} idle session(s), {} live", gone.size(), live);
  return static_cast<int>(gone.size());
}

void SessionTable::endAll() {
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard lock(mu_);
    refuseNew_ = true;
    for (auto it = sessions_.begin(); it != sessions_.end();) ended.push_back(eraseLocked(it++));
  }
  for (auto& s : ended) s->done.close();
}

int SessionTable::endSessionsOf(const std::function<bool(std::string_view identity)>& match) {
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (match(it->second->identity)) {
        ended.push_back(eraseLocked(it++));
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended) s->done.close();
  return static_cast<int>(ended.size());
}

int SessionTable::count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sessions_.size());
}

SessionTable::Counts SessionTable::counts() const {
  Counts c;
  std::lock_guard lock(mu_);
  for (const auto& [id, sess] : sessions_) ++(sess->legacy ? c.legacy : c.streamable);
  return c;
}

void SessionTable::startReaper() {
  std::lock_guard lock(mu_);
  if (stopReap_ || reaper_.joinable()) return;
  reaper_ = std::thread([this, interval = reapInterval()] { reapLoop(interval); });
}

// Sweeps every `interval`; settles the refusal logs every second between.
void SessionTable::reapLoop(std::chrono::nanoseconds interval) {
  std::unique_lock lock(mu_);
  auto next = Clock::now() + interval;
  while (!reapWake_.wait_until(lock, std::min<Clock::time_point>(next, Clock::now() + 1s),
                               [this] { return stopReap_; })) {
    lock.unlock();
    const auto tick = Clock::now();
    settings_.refusals().settle(tick);
    if (tick >= next) {
      reapSessions(tick);
      next = tick + interval;
    }
    lock.lock();
  }
}

void SessionTable::stopReaper() {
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
