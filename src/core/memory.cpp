#include "core/memory.hpp"

#if defined(__GLIBC__) && __has_include(<malloc.h>)
#include <malloc.h>
#define ZW_HAVE_MALLOC_TRIM 1
#endif

namespace zonewarden::core {

void releaseFreeMemory() noexcept {
#ifdef ZW_HAVE_MALLOC_TRIM
  malloc_trim(0);
#endif
}

}  // namespace zonewarden::core
