#include "core/memory.hpp"

#include <algorithm>

#if defined(__GLIBC__) && __has_include(<malloc.h>)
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
