// One tool call in the metrics, when the server keeps them: by the tier
// word of the caller's identity ("write:bob" -> "write"), with the time
// from construction to done().
#pragma once

#include <chrono>
#include <string_view>

#include "mcp/context.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::mcp {

class Server;

class CallMetrics {
 public:
  CallMetrics(const Server& s, const RequestContext& ctx);
  void done(std::string_view tool, metrics::ToolCalls::Outcome outcome) const;

 private:
  metrics::Metrics* m_;
  const RequestContext& ctx_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace zonewarden::mcp
