#include "mcp/call_metrics.hpp"

#include "mcp/server.hpp"

namespace zonewarden::mcp {

CallMetrics::CallMetrics(const Server& s, const RequestContext& ctx) : m_(s.Metrics.get()), ctx_(ctx) {
  if (m_ != nullptr) start_ = std::chrono::steady_clock::now();
}

void CallMetrics::done(std::string_view tool, metrics::ToolCalls::Outcome outcome) const {
  if (m_ == nullptr) return;
  std::string_view id = ctx_.identity;
  m_->tools().record(tool, id.substr(0, id.find(':')), outcome, std::chrono::steady_clock::now() - start_);
}

}  // namespace zonewarden::mcp
