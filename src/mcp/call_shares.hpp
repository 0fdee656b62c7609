// Fair shares of the worker pool between agents. Work that may wait runs
// in a slot: at most `total` slots are held at once (the pool's maximum, so
// that the pool itself never queues), and at most `perAgent` by one agent.
// An agent's calls past its share wait in that agent's own queue, in order;
// when a slot comes free, the agents with waiting calls are served round
// robin. One agent's flood thus delays only that agent's calls.
//
// An agent with nothing running is always served at once: of `total`
// slots, the last sixteenth (none below 16 slots) is kept for agents that
// hold none, so that however many agents flood, a new one never waits for
// theirs to end.
//
// Every wait has an end: at most `queuedPerAgent` calls of one agent wait
// at once (past that a call is refused at once), and each waits at most
// `maxWait` (then it is refused and leaves the queue), so that a flood of
// one agent can neither hold connections without end nor grow the queue
// without bound.
//
// Not thread-safe: used on the I/O thread only, where handlers run (slots
// are taken and given back there, around the work they guard).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/cancel.hpp"
#include "core/limits.hpp"

namespace zonewarden::mcp {

class CallShares {
 public:
  CallShares(std::size_t total, std::size_t perAgent, std::size_t queuedPerAgent = core::limits::kQueuedCallsPerAgent,
             std::chrono::steady_clock::duration maxWait = core::limits::kQueueWait);
  ~CallShares();
  CallShares(const CallShares&) = delete;
  CallShares& operator=(const CallShares&) = delete;

  // A held slot; given back when destroyed.
  class Grant {
   public:
    Grant(Grant&& o) noexcept : shares_(std::exchange(o.shares_, nullptr)), agent_(std::move(o.agent_)) {}
    Grant& operator=(Grant&&) = delete;
    Grant(const Grant&) = delete;
    ~Grant();

   private:
    friend class CallShares;
    Grant(CallShares* shares, std::string agent) : shares_(shares), agent_(std::move(agent)) {}
    CallShares* shares_;
    std::string agent_;
  };

  // Why acquire gave no slot.
  enum class Denied {
    cancelled,  // `cancel` fired first
    queueFull,  // the agent already has queuedPerAgent calls waiting
    timedOut,   // waited maxWait
  };

  // A slot of `agent`'s share: at once when one is free, else after the
  // calls queued before it, within the bounds above. A call that gets no
  // slot leaves the queue. The shares outlive the await.
  boost::asio::awaitable<std::expected<Grant, Denied>> acquire(std::string agent, core::CancelToken cancel);

  struct Stats {
    std::size_t running = 0;  // slots held
    std::size_t queued = 0;   // calls waiting
  };
  Stats stats() const;
  Stats stats(std::string_view agent) const;

 private:
  struct Waiter;
  struct Agent {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
    bool inRing = false;
  };
  void release(const std::string& agent);
  void grantWaiting();
  void forgetIfIdle(const std::string& agent);

  // The slots agents may hold that already hold one: total_ less those
  // kept for agents that hold none.
  std::size_t busyCap() const noexcept { return total_ - kept_; }

  std::size_t total_;
  std::size_t kept_;
  std::size_t perAgent_;
  std::size_t queuedPerAgent_;
  std::chrono::steady_clock::duration maxWait_;
  std::size_t running_ = 0;
  std::size_t queued_ = 0;
  std::unordered_map<std::string, Agent> agents_;
  std::deque<std::string> ring_;  // agents with waiting calls, next served first
};

}  // namespace zonewarden::mcp
