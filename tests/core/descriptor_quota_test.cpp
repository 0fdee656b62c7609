#include "core/descriptor_quota.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zonewarden::core {
namespace {

using namespace std::chrono_literals;

// A waiter is served by a give, by a reclaimer, not at all past its
// deadline, and at once when its call is cancelled.
TEST(DescriptorQuota, WaitersGetUnitsFreedOrGiveUp) {
  auto budget = std::make_shared<DescriptorQuota>(12, 2, 3);
  EXPECT_EQ(budget->shared(), 10u);
  EXPECT_EQ(budget->connectionBound(), 7u);
  ASSERT_TRUE(budget->tryTake(8));
  EXPECT_FALSE(budget->tryTake(3));

  auto past = budget->take(3, {}, std::chrono::steady_clock::now() + 1ms);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().is(ErrNoDescriptors));

  std::atomic<bool> got{false};
  std::thread waiter([&] { got = budget->take(3, {}, std::chrono::steady_clock::now() + 1h).has_value(); });
  while (!budget->waiting()) std::this_thread::yield();
  budget->give(1);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(budget->inUse(), 10u);

  CancelSource cancel;
  std::thread cancelled([&] {
    auto r = budget->take(1, cancel.token(), std::chrono::steady_clock::now() + 1h);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error().is(ErrNoDescriptors));
  });
  while (!budget->waiting()) std::this_thread::yield();
  cancel.cancel();
  cancelled.join();

  // Units a holder can give back are asked for before a take fails, and
  // not after the holder has gone.
  std::size_t idle = 4;
  {
    auto reg = budget->onShortage(budget, [&] {
      budget->give(idle);
      return std::exchange(idle, 0);
    });
    budget->give(6);  // 4 in use, all of them idle holdings
    EXPECT_TRUE(budget->tryTake(9));
    EXPECT_EQ(idle, 0u);
    EXPECT_EQ(budget->inUse(), 9u);
  }
  idle = 1;
  EXPECT_FALSE(budget->tryTake(2));
  EXPECT_EQ(idle, 1u);
}

// Each side keeps its floor from the other: outbound takers cannot reach
// into what is kept for client connections, nor connections into theirs.
TEST(DescriptorQuota, FloorsKeepEachSideFromTheOther) {
  DescriptorQuota budget(24, 4, 3, 5);
  EXPECT_EQ(budget.connectionBound(), 17u);
  EXPECT_EQ(budget.outboundBound(), 15u);
  EXPECT_FALSE(budget.tryTake(16));
  ASSERT_TRUE(budget.tryTake(15));
  EXPECT_FALSE(budget.tryTake(1));
  ASSERT_TRUE(budget.tryTake(5, DescriptorQuota::Use::Connection));
  EXPECT_FALSE(budget.tryTake(1, DescriptorQuota::Use::Connection));
  budget.give(2);
  EXPECT_TRUE(budget.tryTake(2, DescriptorQuota::Use::Connection));
  EXPECT_FALSE(budget.tryTake(1));  // what the outbound side gave back, connections took
}

}  // namespace
}  // namespace zonewarden::core
