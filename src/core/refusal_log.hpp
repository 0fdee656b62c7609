// Log lines for one cause of refusals (a full session table, an agent's
// spent share, a budget), bounded however many refusals there are: one
// line when a run of refusals starts, one summary with the count when the
// run stops, that is when no refusal has come for a quiet period. The
// owner calls settle() periodically to notice that. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zonewarden::core {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // `cause` names the refusals in the summary, e.g. "mcp: session cap
  // reached".
  explicit RefusalLog(std::string cause, Clock::duration quiet = std::chrono::seconds(10))
      : cause_(std::move(cause)), quiet_(quiet) {}

  // Counts one refusal; the first of a run logs `line`, which says what
  // was refused and why.
  void refused(std::string_view line);
  // Ends a run that has been quiet long enough, with its summary line.
  void settle(Clock::time_point now = Clock::now());

  bool inRun() const;

 private:
  mutable std::mutex mu_;
  std::string cause_;
  Clock::duration quiet_;
  std::uint64_t count_ = 0;  // in the current run; 0: none
  Clock::time_point first_, last_;
};

}  // namespace zonewarden::core
