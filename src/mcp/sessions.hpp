// The session table of a server: every session of both transports, the
// limits on them (the table's cap and each agent's share), and the reaper
// thread that sweeps the idle ones and settles the server's refusal logs. The table's lock is held only for short
// steps, never while a session's stream writes or waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/error.hpp"

namespace boost::asio {
class io_context;
}

namespace zonewarden::mcp {

class Server;
struct Session;

using Clock = std::chrono::steady_clock;

class SessionTable {
 public:
  // Reads its limits from the server's public settings whenever it needs
  // them; creates sessions on `io`. Both outlive the table.
  SessionTable(const Server& settings, boost::asio::io_context& io);
  // Stops the reaper.
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The settings with their defaults applied.
  std::chrono::nanoseconds sessionTTL() const;
  std::int64_t maxSessions() const;          // 0 means no cap
  std::int64_t maxSessionsPerAgent() const;  // 0 means no per-agent limit
  std::chrono::nanoseconds keepAlive() const;
  std::chrono::nanoseconds reapInterval() const;

  core::Result<std::string> newSessionID() const;
  // The creation path: one extra sweep when the table or the identity's
  // share is full, then a log line and nullptr. `what` names the caller's
  // purpose in that line. An error (already logged) means the random source
  // failed: abandon the request that asked.
  core::Result<std::shared_ptr<Session>> mintCapped(std::string_view proto, bool legacy, std::string_view what,
                                                    std::string_view identity = {});
  void touchSession(std::string_view id);
  // Each sees only its own kind and marks the session active.
  // With an owner, a session created by another identity counts as absent.
  std::shared_ptr<Session> lookupStreamSession(std::string_view id,
                                               std::optional<std::string_view> owner = std::nullopt);
  std::shared_ptr<Session> lookupLegacySession(std::string_view id,
                                               std::optional<std::string_view> owner = std::nullopt);
  // Removes a session of either kind; whether it was there.
  bool dropSession(std::string_view id);
  struct DropResult {
    bool found = false;
    bool legacy = false;
  };
  // Removes a streamable session; a legacy one is reported and left alone.
  DropResult dropStreamSession(std::string_view id, std::optional<std::string_view> owner = std::nullopt);
  int reapSessions(Clock::time_point now);
  // Ends every session (which ends its streams); no session is minted from
  // then on (a drain, or the server's end).
  void endAll();
  // Ends the sessions (and so their streams) whose creator's identity
  // `match` picks; new sessions are minted as before. How many ended.
  int endSessionsOf(const std::function<bool(std::string_view identity)>& match);
  int count() const;
  struct Counts {
    int streamable = 0;
    int legacy = 0;
  };
  // The sessions of each transport (one pass over the table).
  Counts counts() const;

  void startReaper();
  // Safe to call more than once, and from the reaper itself.
  void stopReaper();

  // Event ids of streamable streams: 1, 2, ... across all sessions.
  std::uint64_t nextEventID() noexcept { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // The source of session ids' random bytes; replaceable in tests.
  std::function<core::Result<std::string>(std::size_t)> randomSource;

 private:
  enum class Refusal { cap, share, draining };
  // One attempt of mintCapped: nullptr, with `why` set, when the table
  // already holds maxSessions() (> 0) sessions, when the identity already
  // holds its share (maxSessionsPerAgent()), or once endAll has run.
  // An error only when the random source fails.
  core::Result<std::shared_ptr<Session>> mintSession(std::string_view proto, bool legacy, std::string_view identity,
                                                     Refusal& why);
  void reapLoop(std::chrono::nanoseconds interval);

  struct idHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, std::shared_ptr<Session>, idHash, std::equal_to<>>;
  // Takes a session out of the table; mu_ held. The caller raises its done
  // signal after releasing mu_.
  std::shared_ptr<Session> eraseLocked(Table::iterator it);

  const Server& settings_;
  boost::asio::io_context& io_;
  mutable std::mutex mu_;
  Table sessions_;
  bool refuseNew_ = false;  // set once by endAll
  std::atomic<std::uint64_t> seq_{0};
  bool stopReap_ = false;  // the reaper's stop signal, raised at most once
  std::condition_variable reapWake_;
  std::thread reaper_;  // last: it runs on everything above
};

}  // namespace zonewarden::mcp
