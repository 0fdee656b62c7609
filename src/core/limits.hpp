// Every bound the service puts on what agents can make it hold or do, in
// one place: for each, its name (the `limit` label of the metric
// zonewarden_refusals_total), where it is set, its default, what is refused
// past it and what the refused party reads. The code takes its defaults and
// refusal texts from here; README.md's "Limits" table says the same for the
// operator.
//
// Every refusal goes through one Refusals object (the MCP server owns it):
// it counts the refusal by limit and logs runs of them, one line when a run
// starts and one summary when it stops.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/refusal_log.hpp"

namespace zonewarden::core {

// The limits whose refusals are counted, in the order of kLimits.
enum class Limit : std::uint8_t {
  sessions,
  sessionsPerAgent,
  busyPerAgent,
  queuedCallsPerAgent,
  workerThreads,
  bodyBytes,
  unsentBytes,
  connections,
  descriptors,
  apiRequests,
  apiAgentShare,
  apiWait,
};
inline constexpr std::size_t kLimitCount = 12;

namespace limits {

// Defaults. A setting of 0 (or absent) keeps the default.

// MCP sessions in all, and of one agent.
inline constexpr std::int64_t kSessions = 256;
inline constexpr std::int64_t kSessionsPerAgent = 64;
// Worker threads that run calls that may wait (on the API, a file, the
// audit trail), and of those what one agent's calls may hold; its further
// calls wait in its own queue, refused past kQueuedCallsPerAgent of them or
// after kQueueWait (set at most kMaxQueueWaitSeconds).
inline constexpr std::size_t kWorkerThreads = 256;
inline constexpr std::size_t kCallsPerAgent = kWorkerThreads / 2;
inline constexpr std::size_t kQueuedCallsPerAgent = 256;
inline constexpr std::chrono::seconds kQueueWait{10};
inline constexpr std::int64_t kMaxQueueWaitSeconds = 3600;
// Requests (each holding a connection or an HTTP/2 stream) one agent may
// have in flight.
inline constexpr std::size_t kBusyPerAgent = 256;
// Request-body bytes held in memory, per agent and in all.
inline constexpr std::size_t kBodyBytesPerAgent = 8 << 20;
inline constexpr std::size_t kBodyBytesTotal = 64 << 20;
// Answer bytes an HTTP/2 connection may hold unsent across its streams.
inline constexpr std::size_t kUnsentBytesPerConnection = 4 << 20;
// Descriptors (see core/descriptor_quota.hpp): kept for the service's own
// files, for outbound connections and for client connections; client
// connections are bounded by what is left, at most kConnections.
inline constexpr std::size_t kDescriptorReserve = 64;
inline constexpr std::size_t kOutboundFloor = 128;
inline constexpr std::size_t kConnectionFloor = 256;
inline constexpr std::size_t kConnections = 4096;
// The Cloudflare API budget: requests in any window of seconds, and the
// part of them one agent may use; the longest wait an answer can impose.
inline constexpr std::int64_t kApiRequests = 1000;
inline constexpr std::int64_t kApiSeconds = 300;
inline constexpr double kApiAgentShare = 0.5;
inline constexpr std::chrono::seconds kMaxApiWait{900};

// What the refused party reads. The API's texts are fmt format strings: {} is a
// number of requests or seconds.
inline constexpr std::string_view kSessionsRefused = "session capacity reached; retry shortly";
inline constexpr std::string_view kBusyRefused = "too many requests in flight for this agent; retry shortly";
inline constexpr std::string_view kQueuedCallsRefused = "too many calls in flight for this agent; retry shortly";
inline constexpr std::string_view kWorkerThreadsRefused = "no worker thread available; retry shortly";
inline constexpr std::string_view kBodyBytesRefused = "request body budget reached; retry shortly";
inline constexpr std::string_view kDescriptorsRefused =
    "the service is at its limit of open descriptors; retry shortly";
inline constexpr std::string_view kApiRequestsRefused = "cloudflare: request budget spent; retry in {} s";
inline constexpr std::string_view kApiCallTooLarge =
    "cloudflare: this call needs {} requests, more than the budget ever allows one call ({} per {} s): split it";
inline constexpr std::string_view kApiAgentShareRefused =
    "cloudflare: agent budget spent ({} of {} requests per {} s); retry in {} s";
inline constexpr std::string_view kApiWaitRefused = "cloudflare: rate limited by the API; retry in {} s";

}  // namespace limits

// One row of the table; README.md's "Limits" table shows the same rows.
// (The calls one agent may have running, kCallsPerAgent, refuse nothing:
// calls past them wait in the agent's queue.)
struct LimitInfo {
  Limit limit;
  std::string_view name;       // the metric's label
  std::string_view setting;    // where the operator sets it
  std::string_view byDefault;  // its default, in words
  std::string_view refuses;    // what is refused past it
  std::string_view answer;     // what the refused party reads
  std::string_view logCause;   // names a run of its refusals in the log
};

inline constexpr std::array<LimitInfo, kLimitCount> kLimits{{
    {Limit::sessions, "sessions", "none (built in: Server::MaxSessions)", "256",
     "a new session (initialize, GET /mcp/sse): 503, Retry-After: 5", limits::kSessionsRefused,
     "mcp: session cap reached"},
    {Limit::sessionsPerAgent, "sessions_per_agent", "none (built in: Server::MaxSessionsPerAgent)", "64",
     "a new session of that agent: 503, Retry-After: 5", limits::kSessionsRefused,
     "mcp: per-agent session share reached"},
    {Limit::busyPerAgent, "busy_connections_per_agent", "limits.busy_connections_per_agent", "256",
     "a request of that agent: 503, Retry-After: 1 at once", limits::kBusyRefused,
     "mcp: per-agent requests in flight reached"},
    {Limit::queuedCallsPerAgent, "queued_calls_per_agent", "limits.queued_calls_per_agent, limits.queue_wait_seconds",
     "256 calls, 10 s (at most 3600)", "a queued call, past the queue or its time: a tool error",
     limits::kQueuedCallsRefused, "mcp: per-agent call queue full or waited too long"},
    {Limit::workerThreads, "worker_threads", "none (built in)", "256 threads",
     "a call that may wait when no thread can be started: a tool error", limits::kWorkerThreadsRefused,
     "mcp: no worker thread for a call that may wait"},
    {Limit::bodyBytes, "body_bytes", "limits.body_bytes_per_agent, limits.body_bytes_total", "8 MiB, 64 MiB",
     "a request whose body would pass either, before more of it is read: 503, Retry-After: 1",
     limits::kBodyBytesRefused, "mcp: request body budget reached"},
    {Limit::unsentBytes, "unsent_bytes_per_connection", "limits.unsent_bytes_per_connection", "4 MiB",
     "an HTTP/2 answer past the bound of answers waiting for room: its stream is reset", "(stream reset)",
     "http: unsent answer bytes bound reached"},
    {Limit::connections, "connections", "the descriptor limit (RLIMIT_NOFILE)",
     "what the descriptor reserves leave, at most 4,096", "a new connection when none waits idle to make room: closed",
     "(connection closed)", "http: connection bound reached"},
    {Limit::descriptors, "descriptors", "the descriptor limit (RLIMIT_NOFILE)",
     "64 kept for files, 128 for outbound, 256 for clients",
     "a DNS call that finds no descriptor for the API within its time limit", limits::kDescriptorsRefused,
     "dns: no descriptor free for the API"},
    {Limit::apiRequests, "api_requests", "cloudflare.budget.requests, cloudflare.budget.seconds", "1000 per 300 s",
     "a DNS call, before it contacts the API", limits::kApiRequestsRefused, "cloudflare: request budget spent"},
    {Limit::apiAgentShare, "api_agent_share", "cloudflare.budget.agent_share", "0.5",
     "a DNS call of that agent, before it contacts the API", limits::kApiAgentShareRefused,
     "cloudflare: agent budget spent"},
    {Limit::apiWait, "api_wait", "none (the API: a 429, or no quota left)",
     "its Retry-After, else 300 s; at most 900 s", "every DNS call until the wait is over", limits::kApiWaitRefused,
     "cloudflare: rate limited by the API"},
}};

constexpr const LimitInfo& limitInfo(Limit l) { return kLimits[static_cast<std::size_t>(l)]; }

// The refusals of every limit: each counted, and logged as runs. Thread-safe.
class Refusals {
 public:
  Refusals();

  // Counts one refusal of `l`; the first of a run logs `line`, which says
  // what was refused and why.
  void refused(Limit l, std::string_view line);
  // Counts one refusal of `l` whose cause logs it by its own means.
  void counted(Limit l);
  // Ends the runs that have been quiet long enough, with their summaries.
  void settle(RefusalLog::Clock::time_point now = RefusalLog::Clock::now());
  RefusalLog& log(Limit l) noexcept { return logs_[static_cast<std::size_t>(l)]; }

  // Also told of every refusal (the metrics' counter). Set before serving.
  std::function<void(Limit)> onRefused;

 private:
  std::array<RefusalLog, kLimitCount> logs_;
};

}  // namespace zonewarden::core
