// Cancellation shared between the layers: the HTTP layer fires it when a
// client goes away or the server shuts down; tool handlers and outbound
// calls poll it or register a callback. Thread-safe; copies share state.
//
// Why this and not Asio's cancellation slots alone: a request's end must
// reach code that is not Asio at all and runs on other threads (a tool on
// the worker pool waiting on a record lock or the descriptor budget, a
// libcurl transfer, the probe's own io_context), while a slot belongs to one
// pending Asio operation and may be emitted only from its executor. So the
// request carries one CancelToken for its whole life, and where it must stop
// a pending Asio wait (a timer, a channel) the callback posts to that wait's
// executor and ends it there: Request::waitDone in http, and
// CallShares::acquire and the event stream's waits in mcp, are those places.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/registration.hpp"

namespace zonewarden::core {

class CancelToken;

class CancelSource {
 public:
  CancelSource();
  // Fires once; the callbacks registered by then run on the calling thread,
  // one after the other in the order of registration, outside the lock.
  // A callback must not throw.
  void cancel() const;
  bool cancelled() const noexcept;
  CancelToken token() const;

 private:
  friend class CancelToken;
  struct State {
    std::atomic<bool> fired{false};
    std::mutex mu;
    std::condition_variable ran;  // `running` went back to 0
    std::uint64_t nextId = 1;
    std::uint64_t running = 0;  // the callback that cancel() is running
    std::thread::id runner;     // and the thread it runs on
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  };
  std::shared_ptr<State> state_;
};

class CancelToken {
 private:
  static void unregister(std::shared_ptr<CancelSource::State> state, std::uint64_t id);

 public:
  // A token that never fires.
  CancelToken() = default;
  bool cancelled() const noexcept { return state_ != nullptr && state_->fired.load(std::memory_order_acquire); }

  // Runs fn when the source fires (at once, on this thread, if it already
  // has). The callback is removed when the returned registration is reset
  // or destroyed.
  //
  // As with std::stop_callback, reset() guarantees that when it returns the
  // callback has either finished (and its function object is destroyed) or
  // will never run, so the owner may then destroy what the callback
  // touches. When the callback is running on another thread, reset() waits
  // for it; a callback that resets its own registration does not wait. The
  // callback must therefore not wait for a thread that is inside reset() of
  // the same registration.
  using Registration = core::Registration<std::shared_ptr<CancelSource::State>, &CancelToken::unregister>;
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<CancelSource::State> s) : state_(std::move(s)) {}
  std::shared_ptr<CancelSource::State> state_;
};

}  // namespace zonewarden::core
