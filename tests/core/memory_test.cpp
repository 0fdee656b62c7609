#include "core/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zonewarden::core {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;  // the sanitizer's allocator
#elif defined(__GLIBC__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;  // gives memory back by itself
#endif

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A burst of small blocks freed in another order than allocated stays with
// glibc's allocator until asked; the trimmer asks once the burst is over,
// and only then.
TEST(BurstTrimmer, GivesBackWhatABurstFreed) {
  if (!kOwnAllocator) GTEST_SKIP() << "the allocator returns memory by itself";
  BurstTrimmer trimmer;
  EXPECT_FALSE(trimmer.poll());
  const long before = residentKiB();
  {
    std::vector<std::unique_ptr<char[]>> burst;
    for (int i = 0; i < 64 * 1024; ++i) {
      burst.emplace_back(new char[1000]);
      burst.back()[0] = 1;
      burst.back()[999] = 1;
    }
    EXPECT_FALSE(trimmer.poll());  // at its peak: nothing to give back
    // Every other block first, so that no free run reaches the heap's top.
    for (std::size_t i = 0; i < burst.size(); i += 2) burst[i].reset();
    for (std::size_t i = 1; i < burst.size(); i += 2) burst[i].reset();
  }
  EXPECT_TRUE(trimmer.poll());
  EXPECT_LE(residentKiB(), before + 8 * 1024);
  EXPECT_FALSE(trimmer.poll());  // once per burst
}

// Two servers (the service and its metrics listener) poll their own
// trimmers from their own threads, first of all at the same moment.
TEST(BurstTrimmer, TwoThreadsPollAtOnceFromTheStart) {
  std::atomic<int> ready{0};
  auto run = [&ready] {
    BurstTrimmer t;
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    for (int i = 0; i < 1000; ++i) (void)t.poll();
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
}

}  // namespace
}  // namespace zonewarden::core
