// The MCP server record: the configuration surface of the transport (public
// members, set before serving and only read afterwards) and the owner of the
// pieces that serve it, one job each:
//
//   SessionTable (sessions.hpp)  the sessions of both transports, their
//                                limits and the reaper
//   Dispatcher (dispatch.hpp)    JSON-RPC methods -> registry -> tool handlers
//   Listener (listen.hpp)        routes, admission, the HTTP server, shutdown
//                                and drain
//
// How a request travels through them is told in src/mcp/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/validator.hpp"
#include "core/error.hpp"
#include "core/limits.hpp"
#include "mcp/context.hpp"
#include "mcp/registry.hpp"
#include "mcp/sessions.hpp"

namespace boost::asio {
class io_context;
}
namespace zonewarden::audit {
class Sink;
}
namespace zonewarden::http {
class BodyBudget;
}
namespace zonewarden::identity {
class LiveScopes;
}
namespace zonewarden::metrics {
class Metrics;
}

namespace zonewarden::mcp {

class Dispatcher;  // dispatch.hpp
class Listener;    // listen.hpp

using Validator = auth::Validator;  // the shared-token check of request admission

// Default streamable path for a legacy path: "/mcp/sse" -> "/mcp",
// "/api/sse" -> "/api"; "/sse" and anything not ending in "/sse" -> "/mcp".
std::string defaultStreamPath(std::string_view path);
// Legacy message path: one trailing "/sse" removed, then "/message".
std::string messagePath(std::string_view path);

class Server {
 public:
  // Shuts down (Shutdown) and takes the pieces apart in the order their
  // comment below gives. Never while ListenAndServe runs: it returns first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Addr;
  std::string Path;        // legacy SSE stream; never empty
  std::string StreamPath;  // streamable endpoint; equal to Path means off
  std::shared_ptr<mcp::Validator> Validator;
  // Token -> identity string, or nullopt when the token names no agent.
  std::function<std::optional<std::string>(std::string_view token)> IdentifyAgent;
  // When the agent tokens can change while serving (a reload): the
  // generation of the set in force, and the identity of a token's digest
  // in that set. Admission stamps the generation on each request; a
  // request whose generation is old is checked again by digest before its
  // session is made, when its call share is granted and just before a
  // writing tool's first write (stillAdmitted). Absent: tokens never change.
  std::function<std::uint64_t()> TokenGeneration;
  std::function<std::optional<std::string>(const core::crypto::Digest& digest)> IdentifyDigest;
  bool AcceptSharedToken = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string ClientCAFile;  // non-blank: client certificates required
  std::shared_ptr<audit::Sink> Audit;  // absent: tool calls are not recorded
  std::vector<std::string> AuditArgumentsFor;
  // While the trail has failed, tools registered as Effect::Writes are
  // refused ("audit trail unavailable; writes are refused"); other tools go
  // on. False: every tool goes on, unrecorded.
  bool AuditRefusesWrites = false;
  // Absent: nothing is counted. Set before serving; the HTTP server, the
  // dispatcher and the DNS tools record into it.
  std::shared_ptr<metrics::Metrics> Metrics;
  std::shared_ptr<Registry> Tools;
  // The agents' scopes in force (identity/scopes.hpp); absent: nobody is
  // scoped. tools/list shows a scoped agent only the tools it may call,
  // and a call its scope refuses is recorded as denied (scope_gate.hpp).
  std::shared_ptr<const identity::LiveScopes> Scopes;
  std::map<std::string, std::string> ServerInfo;  // "name", "version", "instructions"
  std::chrono::nanoseconds KeepAlive{0};   // 0: 15 s (see SessionTable::keepAlive)
  std::chrono::nanoseconds SessionTTL{0};  // 0: 30 min
  std::vector<std::string> AllowedOrigins;
  // The bounds below are the limits of core/limits.hpp: 0 keeps the
  // default given there, which also says what is refused past each.
  // Sessions in all, and of one identity, so that one agent cannot fill
  // the table for all; negative means no cap.
  std::int64_t MaxSessions = 0;
  std::int64_t MaxSessionsPerAgent = 0;
  // Tool calls that may wait (on the DNS provider, a file, the audit trail)
  // one identity may have running at once; past it its calls wait in its
  // own queue, and the pool serves the identities' queues in turn.
  std::int64_t MaxCallsPerAgent = 0;
  // Calls of one identity that may wait for its share at once, and how
  // long each may wait; past either the call is refused.
  std::int64_t MaxQueuedCallsPerAgent = 0;
  std::chrono::nanoseconds QueueWait{0};
  // Requests (each holding a connection or an HTTP/2 stream) one identity
  // may have in flight at once; past it a request is refused at once.
  std::int64_t MaxBusyPerAgent = 0;
  // Request-body bytes held in memory at once, per identity and in all;
  // past either a request is refused before more of its body is read.
  std::int64_t MaxBodyBytesPerAgent = 0;
  std::int64_t MaxBodyBytesTotal = 0;
  // Answer bytes one connection may hold unsent across its HTTP/2 streams;
  // an answer that does not fit waits for the client to read, under the
  // write time-out, and is then reset.
  std::int64_t MaxUnsentBytesPerConnection = 0;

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
  int SessionCount() const { return sessions_.count(); }
  std::string BoundAddr() const;
  bool StreamEnabled() const;

  std::string messagePath() const { return mcp::messagePath(Path); }

  // The refusals at every limit (core/limits.hpp): counted (into Metrics
  // when set) and logged as runs. Counting changes no state of the server:
  // any holder may.
  core::Refusals& refusals() const noexcept { return refusals_; }
  SessionTable& sessions() noexcept { return sessions_; }
  const SessionTable& sessions() const noexcept { return sessions_; }
  // The request bodies being read, in the identities' shares (the limits
  // above, set when serving starts).
  http::BodyBudget& bodyBudget() noexcept { return *bodies_; }
  const Dispatcher& dispatcher() const noexcept { return *dispatcher_; }
  Listener& listener() noexcept { return *listener_; }
  // The I/O context the HTTP layer runs on; session signals live on it.
  boost::asio::io_context& ioContext() noexcept { return *io_; }

 private:
  friend std::unique_ptr<Server> NewServer(std::string addr, std::string path,
                                           std::shared_ptr<mcp::Validator> validator,
                                           std::shared_ptr<Registry> registry,
                                           std::map<std::string, std::string> info);
  Server();

  // Members are destroyed bottom-up, and each one below uses only what is
  // declared above it: the listener's requests use the dispatcher and the
  // session table, sessions keep their signals on io_, and everything reads
  // the public settings. Do not reorder. (Held by pointer where that keeps
  // Asio out of this widely included header.)
  mutable core::Refusals refusals_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<http::BodyBudget> bodies_;
  SessionTable sessions_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Listener> listener_;
};

// The library's own server information, for a server given none.
std::map<std::string, std::string> defaultServerInfo();

// A server with the defaults: Path "/mcp/sse" when empty, StreamPath derived
// from it, an empty registry when none is given, ServerInfo as given
// (defaultServerInfo: {"name": "quorvane-mcp", "version": "0.1.0"}).
std::unique_ptr<Server> NewServer(std::string addr, std::string path, std::shared_ptr<mcp::Validator> validator,
                                  std::shared_ptr<Registry> registry,
                                  std::map<std::string, std::string> info = defaultServerInfo());

}  // namespace zonewarden::mcp
