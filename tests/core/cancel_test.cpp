#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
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

// cancel() on one thread, reset() and then freeing what the callback writes
// on another: the callback has either finished or never runs. The sanitizer
// builds see a write after the free.
TEST(Cancel, ResetRacingCancelNeverLeavesTheCallbackRunning) {
  constexpr int kRounds = 2000;
  std::barrier sync(2);
  std::optional<CancelSource> src;
  std::optional<CancelToken::Registration> reg;
  std::unique_ptr<int[]> victim;
  std::atomic<bool> started{false}, finished{false};
  std::thread canceller([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();  // the round is set up
      src->cancel();
      sync.arrive_and_wait();  // the round is checked
    }
  });
  int overlapped = 0;
  for (int i = 0; i < kRounds; ++i) {
    src.emplace();
    victim = std::make_unique<int[]>(64);
    started = false;
    finished = false;
    reg.emplace(src->token().onCancel([&, v = victim.get()] {
      started = true;
      for (int k = 0; k < 64; ++k) v[k] += k;
      finished = true;
    }));
    sync.arrive_and_wait();
    reg->reset();
    if (started) {
      ++overlapped;
      EXPECT_TRUE(finished) << "round " << i;
    }
    victim.reset();
    sync.arrive_and_wait();
  }
  canceller.join();
  RecordProperty("callbacks_run_before_reset", overlapped);
}

}  // namespace
}  // namespace zonewarden::core
