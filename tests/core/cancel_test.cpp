#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

namespace zonewarden::core {
namespace {

TEST(Cancel, ResetWaitsForTheCallbackRunningOnAnotherThread) {
  CancelSource src;
  std::latch entered(1), resetting(1), release(1);
  std::atomic<bool> finished{false};
  auto reg = src.token().onCancel([&] {
    entered.count_down();
    release.wait();
    finished = true;
  });
  std::thread canceller([&] { src.cancel(); });
  entered.wait();
  bool finishedWhenResetReturned = false;
  std::thread resetter([&] {
    resetting.count_down();
    reg.reset();
    finishedWhenResetReturned = finished;
  });
  resetting.wait();
  release.count_down();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(finishedWhenResetReturned);
}

TEST(Cancel, CallbacksMayResetRegistrationsWithoutDeadlock) {
  CancelSource src;
  auto tok = src.token();
  int selfRuns = 0, laterRuns = 0;
  std::optional<CancelToken::Registration> self, later;
  self.emplace(tok.onCancel([&] {
    ++selfRuns;
    self->reset();   // its own: must not wait for itself
    later->reset();  // not run yet: it never runs
  }));
  later.emplace(tok.onCancel([&] { ++laterRuns; }));
  src.cancel();
  EXPECT_EQ(selfRuns, 1);
  EXPECT_EQ(laterRuns, 0);
}


// A registration moves with its callback: the moved-from one removes
// nothing, one assigned over drops its own first, a destroyed one removes
// its callback.
TEST(Cancel, RegistrationsMoveWithTheirCallbacks) {
  CancelSource src;
  auto tok = src.token();
  int ran = 0;
  auto kept = tok.onCancel([&] { ran += 1; });
  auto replaced = tok.onCancel([&] { ran += 10; });
  { auto gone = tok.onCancel([&] { ran += 100; }); }
  CancelToken::Registration moved = std::move(kept);
  kept.reset();
  replaced = std::move(moved);
  src.cancel();
  EXPECT_EQ(ran, 1);
}
// cancel() on one thread, reset() and then freeing what the callback writes
// on another: the callback has either finished or never runs. The sanitizer
// builds see a write after the free.
TEST(Cancel, ResetRacingCancelNeverLeavesTheCallbackRunning) {
  constexpr int kRounds = 2000;
  constexpr int kCells = 1024;
  std::optional<CancelSource> src;
  std::optional<CancelToken::Registration> reg;
  std::unique_ptr<int[]> victim;
  std::atomic<bool> started{false}, finished{false};
  // Both threads spin on `go` so that they leave it together; `done` says
  // the round's cancel() has returned.
  std::atomic<int> go{0}, done{0};
  // A varying head start, so that reset() lands before, during and after
  // the callback over the rounds.
  auto spin = [](int n) {
    for (; n > 0; --n) std::atomic_signal_fence(std::memory_order_seq_cst);
  };
  std::thread canceller([&] {
    for (int i = 1; i <= kRounds; ++i) {
      while (go.load() != i) {
      }
      spin(i % 64 * 8);
      src->cancel();
      done.store(i);
      done.notify_one();
    }
  });
  int overlapped = 0;
  for (int i = 1; i <= kRounds; ++i) {
    src.emplace();
    victim = std::make_unique<int[]>(kCells);
    started = false;
    finished = false;
    reg.emplace(src->token().onCancel([&, v = victim.get()] {
      started = true;
      for (int k = 0; k < kCells; ++k) v[k] += k;
      finished = true;
    }));
    go.store(i);
    spin(i * 7 % 64 * 8);
    reg->reset();
    if (started) {
      ++overlapped;
      EXPECT_TRUE(finished) << "round " << i;
    }
    victim.reset();
    for (int d = done.load(); d != i; d = done.load()) done.wait(d);
  }
  canceller.join();
  RecordProperty("callbacks_run_before_reset", overlapped);
}

}  // namespace
}  // namespace zonewarden::core
