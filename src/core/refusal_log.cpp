#include "core/refusal_log.hpp"

#include "core/log.hpp"

namespace zonewarden::core {

void RefusalLog::refused(std::string_view line) {
  std::lock_guard lock(mu_);
  last_ = Clock::now();
  if (count_++ > 0) return;
  first_ = last_;
  logf("{} (further refusals of this kind are counted until they stop)", line);
}

void RefusalLog::settle(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (count_ == 0 || now - last_ < quiet_) return;
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  logf("{}: {} refusal(s) over {}ms, none since for {}ms", cause_, count_, ms(last_ - first_), ms(now - last_));
  count_ = 0;
}

bool RefusalLog::inRun() const {
  std::lock_guard lock(mu_);
  return count_ > 0;
}

}  // namespace zonewarden::core
