#include "mcp/call_pool.hpp"

#include <algorithm>

namespace zonewarden::mcp {

CallPool::CallPool(http::WorkerLimits workerLimits, ShareLimits shareLimits)
    : shares(std::max<std::size_t>(workerLimits.max, 1),
             shareLimits.perAgent > 0 ? shareLimits.perAgent : std::max<std::size_t>(workerLimits.max / 2, 1),
             shareLimits.queuedPerAgent, shareLimits.queueWait),
      workers(workerLimits) {}

}  // namespace zonewarden::mcp
