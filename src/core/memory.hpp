// Giving freed heap memory back to the system. Some allocators keep what
// a burst freed (glibc's, in every arena its threads used) until asked;
// others (FreeBSD's jemalloc) return it by themselves, and there this does
// nothing.
#pragma once

#include <cstddef>

namespace zonewarden::core {

// Notices the end of a burst, whenever and on whichever thread its memory
// is freed: polled periodically (about once a second) from one thread, it
// gives the free pages back once the bytes in use have fallen by `drop`
// from their peak since the last time it did (a walk of the heap, so not
// per request). Where the allocator returns
// memory by itself, poll() does nothing.
class BurstTrimmer {
 public:
  explicit BurstTrimmer(std::size_t drop = std::size_t{2} << 20) : drop_(drop) {}
  // True when it gave memory back.
  bool poll() noexcept;

 private:
  std::size_t drop_;
  std::size_t peak_ = 0;
};

}  // namespace zonewarden::core
