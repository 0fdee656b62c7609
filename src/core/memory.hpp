// Giving freed heap memory back to the system. Some allocators keep what
// a burst freed (glibc's, in every arena its threads used) until asked;
// others (FreeBSD's jemalloc) return it by themselves, and there this does
// nothing.
#pragma once

namespace zonewarden::core {

// Returns the allocator's free pages to the system where the allocator
// needs to be asked. Costs a walk of the heap: call after a burst, not
// per request. Any thread.
void releaseFreeMemory() noexcept;

}  // namespace zonewarden::core
