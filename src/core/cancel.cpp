#include "core/cancel.hpp"

namespace zonewarden::core {

CancelSource::CancelSource() : state_(std::make_shared<State>()) {}

void CancelSource::cancel() const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired.exchange(true, std::memory_order_acq_rel)) return;
    run.swap(state_->callbacks);
  }
  for (auto& [id, fn] : run) fn();
}

bool CancelSource::cancelled() const noexcept { return state_->fired.load(std::memory_order_acquire); }

CancelToken CancelSource::token() const { return CancelToken(state_); }

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void CancelToken::Registration::reset() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  auto& cbs = state_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id_) {
      cbs.erase(it);
      break;
    }
  }
  state_.reset();
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->fired.load(std::memory_order_acquire)) {
      reg.state_ = state_;
      reg.id_ = state_->nextId++;
      state_->callbacks.emplace_back(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

}  // namespace zonewarden::core
