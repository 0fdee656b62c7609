#include "core/memory.hpp"

#include <algorithm>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZW_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZW_SANITIZED_HEAP 1
#endif

// Under a sanitizer its own allocator serves every malloc: glibc's arenas
// hold nothing to trim, and they are set up lazily by the first mallinfo2,
// which two threads (two servers' sweeps) would then race.
#if defined(__GLIBC__) && __has_include(<malloc.h>) && !defined(ZW_SANITIZED_HEAP)
#include <malloc.h>
#define ZW_HAVE_MALLOC_TRIM 1
#endif

namespace zonewarden::core {

bool BurstTrimmer::poll() noexcept {
#ifdef ZW_HAVE_MALLOC_TRIM
  // Bytes in use in every arena (mmapped blocks are returned on free).
  const std::size_t inUse = mallinfo2().uordblks;
  peak_ = std::max(peak_, inUse);
  if (peak_ - inUse < drop_) return false;
  malloc_trim(0);
  peak_ = inUse;
  return true;
#else
  return false;
#endif
}

}  // namespace zonewarden::core
