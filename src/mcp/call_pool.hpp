// The worker pool that runs the calls that may wait, and the agents' fair
// shares of it: a call takes a slot of its agent's share (CallShares)
// before it goes to the pool, which only runs work. One per
// ListenAndServe, held by the HTTP handler.
#pragma once

#include <chrono>
#include <cstddef>

#include "http/worker_pool.hpp"
#include "mcp/call_shares.hpp"

namespace zonewarden::mcp {

struct ShareLimits {
  // Of the pool's `max` threads, what one agent's calls may hold; 0: half
  // of them, so that one agent's burst of 64 slow calls still runs at once
  // and another agent always finds threads free.
  std::size_t perAgent = 0;
  // Calls of one agent that may wait for its share at once, and how long
  // each may wait (see CallShares).
  std::size_t queuedPerAgent = 256;
  std::chrono::milliseconds queueWait = std::chrono::seconds(10);
};

struct CallPool {
  explicit CallPool(http::WorkerLimits workerLimits = {}, ShareLimits shareLimits = {});

  // Declared before the pool, so destroyed after it has drained its jobs
  // (as when the pool held them).
  CallShares shares;
  http::WorkerPool workers;
};

}  // namespace zonewarden::mcp
