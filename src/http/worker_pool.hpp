// A pool of threads for synchronous work that may block (the dispatcher,
// tool handlers, file work), so that no connection strand waits on it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace zonewarden::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Waits for the work already submitted.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  boost::asio::thread_pool::executor_type executor() noexcept { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

// Runs fn on the pool and resumes the awaiting coroutine on its own executor
// with fn's result. fn should not throw: an exception it throws is rethrown
// in the awaiting coroutine. Cancelling the await does not stop fn; long
// work watches the request's cancellation token instead.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> runBlocking(WorkerPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      pool.executor(), [f = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace zonewarden::http
