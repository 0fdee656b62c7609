// Fair shares of the worker pool between agents. Work that may wait runs
// in a slot: at most `total` slots are held at once (the pool's maximum, so
// that the pool itself never queues), and at most `perAgent` by one agent.
// An agent's calls past its share wait in that agent's own queue, in order;
// when a slot comes free, the agents with waiting calls are served round
// robin. One agent's flood thus delays only that agent's calls.
//
// Not thread-safe: used on the I/O thread only, where handlers run (slots
// are taken and given back there, around the work they guard).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/cancel.hpp"

namespace zonewarden::http {

class CallShares {
 public:
  CallShares(std::size_t total, std::size_t perAgent);
  ~CallShares();
  CallShares(const CallShares&) = delete;
  CallShares& operator=(const CallShares&) = delete;

  // A held slot; given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : shares_(std::exchange(o.shares_, nullptr)), agent_(std::move(o.agent_)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class CallShares;
    Slot(CallShares* shares, std::string agent) : shares_(shares), agent_(std::move(agent)) {}
    CallShares* shares_;
    std::string agent_;
  };

  // A slot of `agent`'s share: at once when one is free, else after the
  // calls queued before it. Nothing when `cancel` fires first; the call
  // leaves the queue then. The shares outlive the await.
  boost::asio::awaitable<std::optional<Slot>> acquire(std::string agent, core::CancelToken cancel);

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

  std::size_t total_;
  std::size_t perAgent_;
  std::size_t running_ = 0;
  std::size_t queued_ = 0;
  std::unordered_map<std::string, Agent> agents_;
  std::deque<std::string> ring_;  // agents with waiting calls, next served first
};

}  // namespace zonewarden::http
