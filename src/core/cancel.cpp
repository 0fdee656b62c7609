#include "core/cancel.hpp"

#include <algorithm>

namespace zonewarden::core {

CancelSource::CancelSource() : state_(std::make_shared<State>()) {}

void CancelSource::cancel() const {
  auto state = state_;  // a callback may destroy this source
  std::unique_lock lock(state->mu);
  if (state->fired.exchange(true, std::memory_order_acq_rel)) return;
  state->runner = std::this_thread::get_id();
  // One at a time, so that reset() can tell a callback still waiting (it
  // removes it) from the one running (it waits for it).
  while (!state->callbacks.empty()) {
    auto [id, fn] = std::move(state->callbacks.front());
    state->callbacks.erase(state->callbacks.begin());
    state->running = id;
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    state->running = 0;
    state->ran.notify_all();
  }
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
  std::function<void()> removed;  // destroyed outside the lock
  {
    std::unique_lock lock(state_->mu);
    auto& cbs = state_->callbacks;
    auto it = std::find_if(cbs.begin(), cbs.end(), [this](const auto& cb) { return cb.first == id_; });
    if (it != cbs.end()) {
      removed = std::move(it->second);
      cbs.erase(it);
    } else if (state_->running == id_ && state_->runner != std::this_thread::get_id()) {
      state_->ran.wait(lock, [this] { return state_->running != id_; });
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
