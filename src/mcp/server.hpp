// The MCP server record: the configuration surface of the transport (public
// members, set before serving and only read afterwards) and the owner of the
// registry, the session table and the running HTTP server.
#pragma once

#include "auth/validator.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "mcp/context.hpp"
#include "mcp/envelope.hpp"
#include "mcp/registry.hpp"

namespace boost::asio {
class io_context;
}
namespace zonewarden::audit {
class Sink;
}

namespace zonewarden::mcp {

using Validator = auth::Validator;  // the shared-token check of request admission
struct Session;

using Clock = std::chrono::steady_clock;

// Default streamable path for a legacy path: "/mcp/sse" -> "/mcp",
// "/api/sse" -> "/api"; "/sse" and anything not ending in "/sse" -> "/mcp".
std::string defaultStreamPath(std::string_view path);
// Legacy message path: one trailing "/sse" removed, then "/message".
std::string messagePath(std::string_view path);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Addr;
  std::string Path;        // legacy SSE stream; never empty
  std::string StreamPath;  // streamable endpoint; equal to Path means off
  std::shared_ptr<mcp::Validator> Validator;
  // Token -> identity string, or nullopt when the token names no agent.
  std::function<std::optional<std::string>(std::string_view token)> IdentifyAgent;
  bool AcceptSharedToken = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string ClientCAFile;  // non-blank: client certificates required
  std::shared_ptr<audit::Sink> Audit;  // absent: tool calls are not recorded
  std::vector<std::string> AuditArgumentsFor;
  std::shared_ptr<Registry> Tools;
  std::map<std::string, std::string> ServerInfo;  // "name", "version", "instructions"
  std::chrono::nanoseconds KeepAlive{0};   // 0: 15 s (see keepAlive())
  std::chrono::nanoseconds SessionTTL{0};  // 0: 30 min
  std::vector<std::string> AllowedOrigins;
  std::int64_t MaxSessions = 0;  // 0: 256; negative: no cap
  // Sessions one identity may hold at once, so that one agent cannot fill
  // the table for all: 0 means 64, negative means no per-agent limit.
  std::int64_t MaxSessionsPerAgent = 0;

  // Checks the paths and transport security, binds Addr, starts the reaper
  // and serves HTTP or HTTPS on the calling thread until Shutdown (from any
  // thread). Returns the first check or bind failure, or what serving ended
  // with; returns at once, without error, after an earlier Shutdown.
  core::Status ListenAndServe();

  // Stops the reaper and the HTTP server, which fires the cancellation of
  // every request still running; a later ListenAndServe returns at once.
  // Safe to call more than once.
  core::Status Shutdown();
  // The graceful stop: no new connections, every request that arrives from
  // now on refused with 503, every session ended (which ends its streams),
  // and the requests already running left to finish uncancelled. Once the
  // last has finished, or after `grace` at the latest, shuts down as
  // Shutdown does; ListenAndServe returns when every connection has closed.
  // Returns at once. Any thread; later calls do nothing.
  void Drain(std::chrono::nanoseconds grace);
  bool draining() const noexcept { return draining_.load(); }
  // Around each request that ListenAndServe serves: enterRequest is false,
  // and the request is to be refused, once draining has begun; every true
  // is matched by one leaveRequest.
  bool enterRequest() noexcept;
  void leaveRequest() noexcept;
  int SessionCount() const;
  std::string BoundAddr() const;
  bool StreamEnabled() const;

  std::string messagePath() const { return mcp::messagePath(Path); }

  // The I/O context the HTTP layer runs on; session queues live on it.
  boost::asio::io_context& ioContext() noexcept { return *io_; }

  // --- dispatcher ---
  Response dispatch(const RequestContext& ctx, std::string_view protocolVersion, const Request& req);
  // Whether dispatching this message may wait on I/O: a tools/call of a tool
  // not marked non-blocking, any tools/call while an audit sink is attached
  // (each entry is forced to storage), resources/read and prompts/get (their
  // producers are arbitrary). Everything else answers from memory.
  bool dispatchMayBlock(const Request& req) const;
  // Records one tools/call; does nothing while no audit sink is attached.
  void auditCall(const RequestContext& ctx, const Peer* peer, std::string_view tool, std::string_view arguments,
                 std::string_view outcome, std::string_view reason);

  // --- session table ---
  std::chrono::nanoseconds sessionTTL() const;
  std::int64_t maxSessions() const;  // 0 means no cap
  std::int64_t maxSessionsPerAgent() const;  // 0 means no per-agent limit
  std::chrono::nanoseconds keepAlive() const;
  core::Result<std::string> newSessionID() const;
  enum class Refusal { cap, share, draining };
  // nullptr when the table already holds cap (> 0) sessions, when the
  // identity already holds its share (maxSessionsPerAgent()), or while
  // draining; `why`, when given, says which. An error only when the random
  // source fails.
  core::Result<std::shared_ptr<Session>> mintSession(std::string_view proto, bool legacy, std::int64_t cap,
                                                     std::string_view identity = {}, Refusal* why = nullptr);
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
  void startReaper();
  std::chrono::nanoseconds reapInterval() const;

  // Event ids of streamable streams: 1, 2, ... across all sessions.
  std::uint64_t nextEventID() noexcept { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // --- listener (for ListenAndServe) ---
  // Records the bound address, how to stop serving and how to stop
  // accepting connections (for Drain; optional); false when the server was
  // shut down or began draining first (the caller then closes its socket).
  bool attachListener(std::string boundAddr, std::function<void()> stopServing,
                      std::function<void()> stopAccepting = {});
  // Fills an empty StreamPath with the default derived from Path.
  void fillStreamPath();
  bool closed() const;

  // The source of session ids' random bytes; replaceable in tests.
  std::function<core::Result<std::string>(std::size_t)> randomSource;

 private:
  friend std::unique_ptr<Server> NewServer(std::string addr, std::string path,
                                           std::shared_ptr<mcp::Validator> validator,
                                           std::shared_ptr<Registry> registry);
  Server();
  void stopReaper();
  void reapLoop(std::chrono::nanoseconds interval);
  void finishDrain();

  struct idHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  using Table = std::unordered_map<std::string, std::shared_ptr<Session>, idHash, std::equal_to<>>;
  // Takes a session out of the table and out of its identity's count; mu_
  // held. The caller raises its done signal after releasing mu_.
  std::shared_ptr<Session> eraseLocked(Table::iterator it);

  std::unique_ptr<boost::asio::io_context> io_;
  mutable std::mutex mu_;
  Table sessions_;
  // Sessions per identity, for the per-agent share; no zero entries.
  std::unordered_map<std::string, std::int64_t, idHash, std::equal_to<>> perAgent_;
  std::function<void()> stopServing_;  // set once serving; stops the HTTP server
  std::function<void()> stopAccepting_;
  std::atomic<bool> draining_{false};
  std::atomic<std::int64_t> inFlight_{0};  // requests inside enterRequest/leaveRequest
  std::atomic<bool> drained_{false};       // finishDrain has run
  std::atomic<std::uint64_t> seq_{0};
  std::string boundAddr_;
  bool stopReap_ = false;  // the reaper's stop signal, raised at most once
  std::condition_variable reapWake_;
  std::thread reaper_;
  bool closed_ = false;
};

// A server with the defaults: Path "/mcp/sse" when empty, StreamPath derived
// from it, an empty registry when none is given, ServerInfo
// {"name": "quorvane-mcp", "version": "0.1.0"}.
std::unique_ptr<Server> NewServer(std::string addr, std::string path, std::shared_ptr<mcp::Validator> validator,
                                  std::shared_ptr<Registry> registry);

}  // namespace zonewarden::mcp
