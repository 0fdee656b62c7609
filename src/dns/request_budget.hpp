// The process's budget of Cloudflare API requests, shared by every DNS tool
// call: at most `requests` in any `seconds` (a sliding window), at most
// `agent_share` of them for one agent, and nothing at all while the API
// has said to wait (a 429, or no quota left in its rate-limit headers).
// The API's own rate-limit headers are the truth: a policy stricter than
// the configured budget ("Ratelimit-Policy") is kept as well, and the
// quota left ("Ratelimit", or the older "X-RateLimit-Remaining") is shown.
//
// A call reserves what it may need before its first request and gives back
// what it did not use when it ends, so a confirmed write is never cut
// between its re-read and its write; a call that cannot get its requests
// fails at once, without contacting the API, saying when to retry. The
// service never retries by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/limits.hpp"

namespace zonewarden::dns {

// Identifies a call refused by the budget or the API's limit.
extern const core::ErrorKind kBudgetSpent;

// "cloudflare": {"budget": {"requests", "seconds", "agent_share"}}.
struct BudgetSettings {
  std::int64_t requests = core::limits::kApiRequests;
  std::int64_t seconds = core::limits::kApiSeconds;
  double agentShare = core::limits::kApiAgentShare;  // 1 turns the share off
};

// The most requests one tool call reserves: a confirmed
// dns.records.ensure_dual of a fleet host with both records (the zone, two
// record lists, the fleet host's other records, a re-read of each record
// and the batch that writes both).
inline constexpr std::int64_t kLargestReservation = 7;

// The settings' own check: requests and seconds at least 1, agent_share
// above 0 and at most 1, and room for kLargestReservation in the window
// and in an agent's share (a smaller budget would refuse such a call with
// a "retry" that can never come true); the message names the key and the
// smallest value that works.
core::Status checkBudget(const BudgetSettings& b);

// What the operator sees (doctor, metrics).
struct BudgetStats {
  std::int64_t used = 0;  // requests reserved in the window now
  std::int64_t limit = 0;
  std::int64_t seconds = 0;
  std::int64_t agentLimit = 0;
  std::uint64_t refusedBudget = 0;
  std::uint64_t refusedAgent = 0;
  std::uint64_t refusedAPI = 0;
  std::int64_t blockedSeconds = 0;  // left of the API's wait, 0 when none
  std::int64_t apiRemaining = -1;   // the API's quota left as last seen; -1 before any
};

// The rate-limit headers of one answer, as the client read them.
struct RateHeaders {
  long status = 0;
  std::string_view retryAfter;       // "Retry-After"
  std::string_view remaining;        // "X-RateLimit-Remaining"
  std::string_view reset;            // "X-RateLimit-Reset"
  std::string_view rateLimit;        // "Ratelimit"
  std::string_view rateLimitPolicy;  // "Ratelimit-Policy"
};

// "Ratelimit": a list of items such as "default";r=50;t=30 (quota left r,
// seconds t until the window resets); the item with the smallest r counts.
struct RateLimitLeft {
  std::int64_t r = 0;
  std::int64_t t = 0;
};
std::optional<RateLimitLeft> parseRateLimit(std::string_view header);
// "Ratelimit-Policy": a list of items such as "burst";q=100;w=60 (quota q
// per window of w seconds); the item allowing the fewest per second counts.
struct RateLimitPolicy {
  std::int64_t q = 0;
  std::int64_t w = 0;
};
std::optional<RateLimitPolicy> parseRateLimitPolicy(std::string_view header);

// The longest wait an answer can impose: the API blocks a client for five
// minutes, so more is a fault of the answer.
inline constexpr std::chrono::seconds kMaxAPIWait = core::limits::kMaxApiWait;
std::chrono::seconds capWait(std::chrono::seconds wait);

class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RequestBudget(BudgetSettings settings, std::function<Clock::time_point()> now = Clock::now);

  // Requests held by one call; what it did not use goes back when it goes.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept;
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation();
    // Takes one request of the reservation, reserving one more when it is
    // used up; the refusal when that cannot be had.
    core::Status take();

   private:
    friend class RequestBudget;
    RequestBudget* owner_ = nullptr;
    std::string agent_;
    std::uint64_t entry_ = 0;  // the window entry it counts in
    std::int64_t left_ = 0;
  };

  // Reserves n requests for agent. Errors (kind kBudgetSpent):
  // "cloudflare: rate limited by the API; retry in N s", "cloudflare: agent
  // budget spent (S of R requests per W s); retry in N s", "cloudflare:
  // request budget spent; retry in N s".
  core::Result<Reservation> reserve(std::string_view agent, std::int64_t n);

  // An answer said to wait: nothing is sent for that long (at most
  // kMaxAPIWait).
  void holdFor(std::chrono::seconds wait);

  // What an answer's rate-limit headers say: a 429 holds for its
  // "Retry-After" (else "X-RateLimit-Reset", else 300 s); "Ratelimit" at
  // r=0 holds for its t, the older "X-RateLimit-Remaining: 0" as a 429
  // does; a "Ratelimit-Policy" that allows fewer requests per second than
  // the configured budget is kept as well (logged once per policy), and
  // one that does not lifts a policy kept before.
  void answered(const RateHeaders& h);

  BudgetStats stats() const;
  const BudgetSettings& settings() const noexcept { return settings_; }

  // Counts every refusal there too (by cause: the window, the agent's
  // share, the API's wait), beside this budget's own counts and log lines.
  // Set before the first reservation; `r` outlives the budget.
  void countRefusalsIn(core::Refusals& r) noexcept { refusals_ = &r; }

 private:
  struct Entry {
    std::uint64_t id;
    Clock::time_point at;
    std::string agent;
    std::int64_t n;
  };
  enum Cause { kNone, kAPI, kAgent, kWindow };
  void prune(Clock::time_point now);  // under mu_
  // Requests reserved in the last `period` (by agent when not empty).
  std::int64_t usedIn(std::chrono::seconds period, Clock::time_point now,
                      std::string_view agent = {}) const;                                           // under mu_
  void keepPolicy(const RateLimitPolicy& p);                                                        // under mu_
  core::Status admit(std::string_view agent, std::int64_t n, Clock::time_point now, Cause& cause);  // under mu_
  void giveBack(std::uint64_t entry, std::int64_t n);
  // One log line when refusals of a cause begin and one when they end.
  void noteRefusal(Cause cause, std::string_view agent);  // under mu_
  void noteAdmitted(std::string_view agent);              // under mu_
  struct Refusing {
    std::uint64_t count = 0;  // refusals since they began; 0: not refusing
  };

  BudgetSettings settings_;
  std::int64_t agentLimit_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::deque<Entry> window_;
  std::uint64_t nextID_ = 1;
  // The API's policy while it is stricter than the settings (q 0: none),
  // and the last one logged.
  RateLimitPolicy policy_;
  RateLimitPolicy loggedPolicy_;
  RateLimitPolicy refusedBy_;  // the window of the last refusal for want of room
  Clock::time_point heldUntil_{};
  Refusing refusingWindow_;
  Refusing refusingAPI_;
  std::map<std::string, std::uint64_t, std::less<>> refusingAgents_;
  BudgetStats counts_;
  core::Refusals* refusals_ = nullptr;
};

// The wait an answer asks for: "Retry-After" in seconds or as an HTTP
// date, else "X-RateLimit-Reset" the same way, from now; 300 seconds when
// neither can be read. Capped at kMaxAPIWait (a number or date too large
// for the clock included), with a log line naming the cap.
std::chrono::seconds waitOf(std::string_view retryAfter, std::string_view reset);

}  // namespace zonewarden::dns
