// A pool of threads for synchronous work that may block (the dispatcher,
// tool handlers, outbound API calls, file work), so that the I/O thread
// never waits on it.
//
// The pool grows on demand and shrinks when idle: a job starts at once on an
// idle thread, or on a new one while there are fewer than `max`; only past
// `max` do jobs wait, in order. The most recently idle thread takes the next
// job, so under a light load the same few threads stay busy and the others
// reach `idle` without work and exit, down to `core` threads.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <type_traits>
#include <utility>
#include <vector>

namespace zonewarden::http {

struct WorkerLimits {
  // Threads kept when idle (created on first use).
  std::size_t core = 2;
  // Jobs that run at once; the session cap's worth of API calls (each may
  // wait up to 10 s) must never queue behind each other.
  std::size_t max = 256;
  // A thread above `core` exits after this long without a job.
  std::chrono::milliseconds idle = std::chrono::seconds(30);
  // Stack of each thread, mapped by the pool and unmapped when the thread
  // has exited. The deepest work measured (a JSON value at the nesting cap)
  // takes 84 KiB, an HTTPS request through libcurl with certificate checks
  // under 10 KiB. Unoptimised builds get twice as much, sanitizer builds
  // four times.
  std::size_t stackBytes = 256 * 1024;
};

class WorkerPool {
 public:
  // A job must not throw (runBlocking catches what its callable throws); a
  // job that does ends the process, since the thread that runs it is
  // noexcept. Not spelled `void() noexcept`: clang 16 (the fuzz build)
  // cannot instantiate that form of GCC 12's move_only_function.
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(WorkerLimits limits = {});
  // Waits for every job submitted, including those that jobs submit while
  // it waits, then joins the threads. Destroy the pool before the
  // io_context of the coroutines that await it: a job's last act is to
  // post its result there.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts job on a pool thread, or queues it when `max` threads are busy.
  // Never waits for running jobs (only when no thread can be started at
  // all does it run job itself). Thread-safe.
  void submit(Job job);
  // The same, except that when no thread can be started at all the job
  // runs on the calling thread with refusing() true: it must then only
  // report that it was not run, never do its work there (the caller may be
  // the I/O thread).
  void submitOrRefuse(Job job);
  // True only inside a job that submitOrRefuse could not start.
  static bool refusing() noexcept;

  struct Stats {
    std::size_t threads = 0;  // alive, busy or idle
    std::size_t idle = 0;
    std::size_t queued = 0;  // waiting for a thread (only at `max`)
  };
  Stats stats() const;

 private:
  struct Worker;
  struct Start;
  struct Stack {
    void* base = nullptr;
    std::size_t bytes = 0;  // the whole mapping
    std::size_t guard = 0;  // the inaccessible part at its low end
    void unmap() const;
  };
  struct Exited {
    pthread_t thread;
    Stack stack;
    void join() const;  // then unmaps the stack
  };
  static void* threadMain(void* start) noexcept;
  void work(Job job, Stack stack) noexcept;
  bool awaitJob(Worker& self, std::unique_lock<std::mutex>& lock);
  bool startThread(Job& job);
  void submit(Job job, bool refuse);
  Stack mapStack() const;

  WorkerLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable drained_;  // threads_ reached 0 while stopping
  std::vector<Worker*> idle_;        // a stack: back() was idle most recently
  std::deque<Job> queue_;            // never non-empty while idle_ is
  std::vector<Exited> exited_;       // joined by the next thread to exit, or at the end
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

namespace detail {
template <typename R>
struct BlockingSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};
// GCC 12 destroys twice a temporary that is aggregate-initialised (a
// struct written with braces, or a lambda's closure) with members that
// need destruction, when it is written inside a co_await expression. Such
// temporaries cannot be told from safe ones, so runBlocking takes a
// callable that owns nothing to destroy, and arguments that are not
// aggregates owning something.
template <typename T>
concept NoDoubleDestruction =
    std::is_trivially_destructible_v<std::decay_t<T>> || !std::is_aggregate_v<std::decay_t<T>>;
}  // namespace detail

namespace detail {
// runBlocking's and runIfWorker's one body. With Refuse, a job the pool
// could not start completes with nullopt.
template <bool Refuse, typename F, typename... Args>
auto runOnPool(WorkerPool& pool, F&& fn, Args&&... args) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>...>;
  static_assert(!std::is_reference_v<R>, "runBlocking returns values");
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>,
                "the result of a callable that throws needs a placeholder");
  static_assert(!Refuse || !std::is_void_v<R>, "runIfWorker returns a value");
  using Out = std::conditional_t<Refuse, std::optional<R>, R>;
  // Built here, outside any coroutine, it is safe to own anything.
  auto call = [f = std::forward<F>(fn), ... a = std::forward<Args>(args)]() mutable -> R {
    return std::invoke(f, std::move(a)...);
  };
  auto initiate = [&pool](auto handler, decltype(call) c) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto job = [h = std::move(handler), c = std::move(c), work = std::move(work)]() mutable noexcept {
      // Everything the completion needs moves to it: this thread keeps no
      // reference to the exception or the result once it has posted.
      std::exception_ptr error;
      auto ex = work.get_executor();
      if constexpr (std::is_void_v<R>) {
        try {
          c();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(ex, [h = std::move(h), error = std::move(error), work = std::move(work)]() mutable {
          std::move(h)(error);
        });
      } else {
        std::optional<Out> result;
        if (Refuse && WorkerPool::refusing()) {
          result.emplace();  // not run: nullopt
        } else {
          try {
            result.emplace(c());
          } catch (...) {
            error = std::current_exception();
            result.emplace();
          }
        }
        asio::post(ex, [h = std::move(h), error = std::move(error), result = std::move(result),
                        work = std::move(work)]() mutable {
          std::move(h)(error, std::move(*result));
        });
      }
    };
    if constexpr (Refuse) {
      pool.submitOrRefuse(std::move(job));
    } else {
      pool.submit(std::move(job));
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, typename BlockingSignature<Out>::type>(
      std::move(initiate), asio::use_awaitable, std::move(call));
}
}  // namespace detail

// Runs fn(args...) on the pool and resumes the awaiting coroutine on its
// own executor with the result. fn captures only references, pointers or
// plain values (`[&] { ... }`); what the work must own (strings, buffers,
// handles) is passed as args, which are moved into the job and handed to fn
// as rvalues:
//
//   co_await runBlocking(pool, [&](std::string body) { return call(body); }, std::move(body));
//
// fn should not throw: an exception it throws is rethrown in the awaiting
// coroutine (the result type must then be default-constructible, as with
// co_spawn). Cancelling the await does not stop fn; long work watches the
// request's cancellation token instead. A plain function, not a coroutine,
// so that nothing it takes lives in a coroutine frame of its own.
template <typename F, typename... Args>
  requires std::is_trivially_destructible_v<std::decay_t<F>> && (detail::NoDoubleDestruction<Args> && ...)
auto runBlocking(WorkerPool& pool, F&& fn, Args&&... args) {
  return detail::runOnPool<false>(pool, std::forward<F>(fn), std::forward<Args>(args)...);
}

// runBlocking for work that must never run on the awaiting thread: when no
// pool thread can be started at all it completes with nullopt, fn not run.
template <typename F, typename... Args>
  requires std::is_trivially_destructible_v<std::decay_t<F>> && (detail::NoDoubleDestruction<Args> && ...)
auto runIfWorker(WorkerPool& pool, F&& fn, Args&&... args) {
  return detail::runOnPool<true>(pool, std::forward<F>(fn), std::forward<Args>(args)...);
}

}  // namespace zonewarden::http
