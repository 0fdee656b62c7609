#include "http/worker_pool.hpp"

#include <algorithm>
#include <cstring>

#include "core/log.hpp"

namespace zonewarden::http {

namespace {

// Instrumented and unoptimised frames are larger: the deepest known work
// (a JSON value nested 1,000 deep, parsed, written and destroyed) takes
// 84 KiB optimised, 180 KiB unoptimised and 530 KiB under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackScale = 4;
#elif !defined(__OPTIMIZE__)
constexpr std::size_t kStackScale = 2;
#else
constexpr std::size_t kStackScale = 1;
#endif

}  // namespace

// Lives on its thread's stack while the thread runs.
struct WorkerPool::Worker {
  std::condition_variable wake;
  Job job;  // handed over by submit() while the worker is idle
};

struct WorkerPool::Start {
  WorkerPool* pool;
  Job job;
};

WorkerPool::WorkerPool(WorkerLimits limits) : limits_(limits) { limits_.max = std::max<std::size_t>(limits_.max, 1); }

WorkerPool::~WorkerPool() {
  std::vector<pthread_t> joinable;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    drained_.wait(lock, [this] { return threads_ == 0; });
    joinable.swap(exited_);
  }
  for (pthread_t t : joinable) pthread_join(t, nullptr);
}

void WorkerPool::submit(Job job) {
  std::unique_lock lock(mu_);
  bool cannotGrow = threads_ >= limits_.max;
  for (;;) {
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      // Under the lock: once it has the job, the worker may run it and exit.
      w->wake.notify_one();
      return;
    }
    if (cannotGrow) break;
    ++threads_;
    lock.unlock();
    if (startThread(job)) return;
    lock.lock();
    --threads_;
    cannotGrow = true;  // a thread may have gone idle meanwhile: look again
  }
  if (threads_ == 0) {
    // No thread could be started and none would ever take it from the
    // queue: run it here rather than lose it.
    lock.unlock();
    job();
    return;
  }
  queue_.push_back(std::move(job));
}

WorkerPool::Stats WorkerPool::stats() const {
  std::lock_guard lock(mu_);
  return {threads_, idle_.size(), queue_.size()};
}

bool WorkerPool::startThread(Job& job) {
  auto* start = new Start{this, std::move(job)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Below the system's minimum the default stays.
  (void)pthread_attr_setstacksize(&attr, limits_.stackBytes * kStackScale);
  pthread_t t;
  int rc = pthread_create(&t, &attr, &WorkerPool::threadMain, start);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  core::logf("http: worker pool: cannot start a thread: %s", std::strerror(rc));
  job = std::move(start->job);
  delete start;
  return false;
}

void* WorkerPool::threadMain(void* arg) noexcept {
  auto* start = static_cast<Start*>(arg);
  WorkerPool* pool = start->pool;
  Job job = std::move(start->job);
  delete start;
  pool->work(std::move(job));
  return nullptr;
}

void WorkerPool::work(Job job) noexcept {
  Worker self;
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    job();
    job = nullptr;  // its captures go before the lock is taken
    lock.lock();
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      continue;
    }
    idle_.push_back(&self);
    bool exit = false;
    for (;;) {
      if (stopping_) {
        exit = true;
        break;
      }
      auto woke = self.wake.wait_for(lock, limits_.idle);
      if (self.job) break;  // submit() took this worker off the idle stack
      if (woke == std::cv_status::timeout && threads_ > limits_.core) {
        exit = true;
        break;
      }
    }
    if (!exit) {
      job = std::move(self.job);
      lock.unlock();
      continue;
    }
    idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
    --threads_;
    // The thread that exited before this one is joined by this one; the
    // last is joined by the destructor or by the next to exit.
    std::vector<pthread_t> previous{pthread_self()};
    previous.swap(exited_);
    if (threads_ == 0) drained_.notify_all();
    lock.unlock();
    for (pthread_t t : previous) pthread_join(t, nullptr);
    return;
  }
}

}  // namespace zonewarden::http
