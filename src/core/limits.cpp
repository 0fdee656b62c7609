/*
 * Keeps one refusal log per limit, each built from its kLimits row, and passes every counted
 * refusal to the optional onRefused callback. The static_assert guarantees that kLimits[l] and
 * logs_[l] belong to the same limit l.
 */
#include "core/limits.hpp"

#include <string>
#include <utility>

namespace zonewarden::core {

namespace {

constexpr bool rowsInOrder() {
  for (std::size_t i = 0; i < kLimits.size(); ++i) {
    if (static_cast<std::size_t>(kLimits[i].limit) != i) return false;
  }
  return true;
}
static_assert(rowsInOrder(), "kLimits must list the limits in the order of Limit");

template <std::size_t... I>
std::array<RefusalLog, kLimitCount> logsOf(std::index_sequence<I...>) {
  // Builds one log per row, in row order, from that row's logCause.
  return {RefusalLog(std::string(kLimits[I].logCause))...};
}

}  // namespace

Refusals::Refusals() : logs_(logsOf(std::make_index_sequence<kLimitCount>{})) {}

void Refusals::refused(Limit l, std::string_view line) {
  // Logs the refused line and then counts the refusal.
  log(l).refused(line);
  counted(l);
}

void Refusals::counted(Limit l) {
  if (onRefused) onRefused(l);
}

void Refusals::settle(RefusalLog::Clock::time_point now) {
  for (auto& l : logs_) l.settle(now);
}

}  // namespace zonewarden::core
