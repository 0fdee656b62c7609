// Record locks that wait politely: a bounded number of waiters, each giving
// up on its call's cancellation or deadline.
#include "dns/record_lock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dns_fixture.hpp"

namespace zonewarden::dns {
namespace {

using namespace std::chrono_literals;

// Waits (without sleeping on a guess) until the locks have n waiters.
void waitForWaiters(const RecordLocks& locks, std::size_t n) {
  while (locks.waiting() != n) std::this_thread::yield();
}

TEST(RecordLocks, AtMostFourWaitThenBusyAndEachLeavesOnItsCancellation) {
  RecordLocks locks;
  std::optional<RecordLocks::Held> held(locks.lock("z", "A", "app.example.com").value());
  core::CancelSource cancels[RecordLocks::kMaxWaiters];
  std::vector<std::future<std::string>> waiters;
  for (auto& c : cancels) {
    waiters.push_back(std::async(std::launch::async, [&locks, t = c.token()] {
      auto r = locks.lock("z", "a", "APP.example.com.", t);
      return r ? std::string("held") : r.error().message();
    }));
  }
  waitForWaiters(locks, RecordLocks::kMaxWaiters);
  // A fifth is refused at once; another record is not affected.
  auto fifth = locks.lock("z", "A", "app.example.com");
  EXPECT_EQ(fifth ? "held" : fifth.error().message(), kRecordBusy);
  EXPECT_TRUE(locks.lock("z", "AAAA", "app.example.com"));
  // Cancelled waiters leave at once, the lock still held.
  for (auto& c : cancels) c.cancel();
  for (auto& w : waiters) EXPECT_EQ(w.get(), "record lock: call cancelled");
  EXPECT_EQ(locks.waiting(), 0u);
  // A call cancelled before it waits does not wait either.
  core::CancelSource gone;
  gone.cancel();
  auto late = locks.lock("z", "A", "app.example.com", gone.token());
  EXPECT_EQ(late ? "held" : late.error().message(), "record lock: call cancelled");
  held.reset();
  EXPECT_EQ(locks.size(), 0u);
}

TEST(RecordLocks, AWaiterGetsTheLockWhenReleasedOrGivesUpAtItsDeadline) {
  RecordLocks locks;
  std::optional<RecordLocks::Held> held(locks.lock("z", "A", "app").value());
  auto next = std::async(std::launch::async, [&] { return locks.lock("z", "A", "app").has_value(); });
  waitForWaiters(locks, 1);
  held.reset();
  EXPECT_TRUE(next.get());
  // A deadline already past: the waiter gives up instead of waiting.
  held.emplace(locks.lock("z", "A", "app").value());
  auto r = locks.lock("z", "A", "app", {}, std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(r ? "held" : r.error().message(), kRecordBusy);
  held.reset();
  EXPECT_EQ(locks.size(), 0u);
}

TEST(CallDeadline, EveryRequestGetsAtMostWhatIsLeftOfTheCall) {
  test::DnsService svc({.callDeadline = 300ms});
  svc.api->addZone("example.com");
  // The API never answers: the call ends at its deadline with a clear word.
  svc.api->setFaults({.delay = std::chrono::minutes(5)});
  auto a = svc.call(test::kWriteAgent, "dns.records.ensure",
                    R"({"zone":"example.com","type":"A","name":"app","content":"192.0.2.1","proxied":false,"ttl":1})");
  EXPECT_EQ(a.error(), "cloudflare: call deadline of 1 s passed");
  EXPECT_TRUE(svc.api->waitFor([](const test::CfStats& s) { return s.abandoned == 1; }));
  EXPECT_EQ(svc.api->stats().requests, 1u) << "nothing more is sent";
}

}  // namespace
}  // namespace zonewarden::dns
