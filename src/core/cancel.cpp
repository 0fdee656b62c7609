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

void CancelToken::unregister(std::shared_ptr<CancelSource::State> state, std::uint64_t id) {
  std::function<void()> removed;  // destroyed outside the lock
  std::unique_lock lock(state->mu);
  auto& cbs = state->callbacks;
  auto it = std::find_if(cbs.begin(), cbs.end(), [id](const auto& cb) { return cb.first == id; });
  if (it != cbs.end()) {
    removed = std::move(it->second);
    cbs.erase(it);
  } else if (state->running == id && state->runner != std::this_thread::get_id()) {
    state->ran.wait(lock, [&] { return state->running != id; });
  }
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->fired.load(std::memory_order_acquire)) {
      const std::uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

}  // namespace zonewarden::core
