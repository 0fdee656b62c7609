#include "http/worker_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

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
  Stack stack;
};

// The pool maps its threads' stacks itself, so that a thread's stack goes
// back to the system when the thread is joined (the C library would keep
// it cached, resident, after a burst).
WorkerPool::Stack WorkerPool::mapStack() const {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t usable = std::max<std::size_t>(limits_.stackBytes * kStackScale, PTHREAD_STACK_MIN);
  usable = (usable + page - 1) / page * page;
  void* base = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (base == MAP_FAILED) return {};
  // A guard page below: an overflow faults instead of writing past the end.
  if (mprotect(base, page, PROT_NONE) != 0) {
    munmap(base, usable + page);
    return {};
  }
  return {base, usable + page, page};
}

void WorkerPool::Stack::unmap() const {
  if (base != nullptr) munmap(base, bytes);
}

WorkerPool::WorkerPool(WorkerLimits limits) : limits_(limits) {
  limits_.max = std::max<std::size_t>(limits_.max, 1);
}

WorkerPool::~WorkerPool() {
  std::vector<Exited> joinable;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    drained_.wait(lock, [this] { return threads_ == 0; });
    joinable.swap(exited_);
  }
  for (const Exited& e : joinable) e.join();
}

void WorkerPool::Exited::join() const {
  pthread_join(thread, nullptr);
  stack.unmap();
}

namespace {
thread_local bool tRefusing = false;
}  // namespace

bool WorkerPool::refusing() noexcept { return tRefusing; }

void WorkerPool::submit(Job job) { submit(std::move(job), false); }

void WorkerPool::submitOrRefuse(Job job) { submit(std::move(job), true); }

void WorkerPool::submit(Job job, bool refuse) {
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
    // queue: run it here rather than lose it, or let it say it was refused.
    lock.unlock();
    tRefusing = refuse;
    job();
    tRefusing = false;
    return;
  }
  queue_.push_back(std::move(job));
}

WorkerPool::Stats WorkerPool::stats() const {
  std::lock_guard lock(mu_);
  return {threads_, idle_.size(), queue_.size()};
}

bool WorkerPool::startThread(Job& job) {
  Stack stack = mapStack();
  if (stack.base == nullptr) {
    core::logf("http: worker pool: cannot map a thread stack: {}", std::strerror(errno));
    return false;
  }
  auto* start = new Start{this, std::move(job), stack};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstack(&attr, static_cast<char*>(stack.base) + stack.guard, stack.bytes - stack.guard);
  pthread_t t;
  if (rc == 0) rc = pthread_create(&t, &attr, &WorkerPool::threadMain, start);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  core::logf("http: worker pool: cannot start a thread: {}", std::strerror(rc));
  job = std::move(start->job);
  delete start;
  stack.unmap();
  return false;
}

void* WorkerPool::threadMain(void* arg) noexcept {
  auto* start = static_cast<Start*>(arg);
  WorkerPool* pool = start->pool;
  Job job = std::move(start->job);
  Stack stack = start->stack;
  delete start;
  pool->work(std::move(job), stack);
  return nullptr;
}

void WorkerPool::work(Job job, Stack stack) noexcept {
  Worker self;
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    job();
    job = nullptr;  // its captures go before the lock is taken
    lock.lock();
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    } else if (awaitJob(self, lock)) {
      // A moved-from job is only "valid but unspecified": emptied
      // explicitly, since awaitJob tests it for a hand-over.
      job = std::exchange(self.job, nullptr);
    } else {
      break;
    }
    lock.unlock();
  }
  --threads_;
  // The thread that exited before this one is joined by this one; the
  // last is joined by the destructor or by the next to exit.
  std::vector<Exited> previous{{pthread_self(), stack}};
  previous.swap(exited_);
  if (threads_ == 0) drained_.notify_all();
  lock.unlock();
  for (const Exited& e : previous) e.join();
}

// Idles on the stack until submit() hands this worker a job (true), or
// until the pool stops or, with more than `core` threads alive, this one
// has idled for `idle` (false; it is off the stack then).
bool WorkerPool::awaitJob(Worker& self, std::unique_lock<std::mutex>& lock) {
  idle_.push_back(&self);
  while (!stopping_) {
    auto woke = self.wake.wait_for(lock, limits_.idle);
    if (self.job) return true;  // submit() took this worker off the stack
    if (woke == std::cv_status::timeout && threads_ > limits_.core) break;
  }
  idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
  return false;
}

}  // namespace zonewarden::http
