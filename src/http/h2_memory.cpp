#include "http/h2_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zonewarden::http::detail {

namespace {
// Blocks at least this large are mapped on their own.
constexpr std::size_t kMappedBlock = 16 * 1024;

std::size_t pageRounded(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}
}  // namespace

SessionMemory::~SessionMemory() {
  for (const auto& b : mapped_) ::munmap(b.p, b.size);
}

void* SessionMemory::allocate(std::size_t n) {
  if (n < kMappedBlock || sealed_) return std::malloc(n);
  const std::size_t size = pageRounded(n);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  try {
    mapped_.push_back({p, size});
  } catch (...) {
    ::munmap(p, size);
    return nullptr;
  }
  return p;
}

void* SessionMemory::allocateZeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  // Fresh mappings are zero-filled.
  return count * size < kMappedBlock || sealed_ ? std::calloc(count, size) : allocate(count * size);
}

void* SessionMemory::resize(void* p, std::size_t n) {
  if (p == nullptr) return allocate(n);  // how nghttp2 allocates its buffers
  auto it = std::find_if(mapped_.begin(), mapped_.end(), [p](const Block& b) { return b.p == p; });
  if (it == mapped_.end()) return std::realloc(p, n);  // a malloc block stays one
  if (n <= it->size) return p;
  const std::size_t old = it->size;
  void* q = allocate(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, old);
  release(p);
  return q;
}

void SessionMemory::release(void* p) {
  auto it = std::find_if(mapped_.begin(), mapped_.end(), [p](const Block& b) { return b.p == p; });
  if (it == mapped_.end()) return std::free(p);
  ::munmap(it->p, it->size);
  mapped_.erase(it);
}

void SessionMemory::idle() {
  if (!touched_) return;
  touched_ = false;
  for (const auto& b : mapped_) ::madvise(b.p, b.size, MADV_DONTNEED);
}

nghttp2_mem SessionMemory::allocator() noexcept {
  return nghttp2_mem{
      this,
      [](std::size_t n, void* m) { return static_cast<SessionMemory*>(m)->allocate(n); },
      [](void* p, void* m) { static_cast<SessionMemory*>(m)->release(p); },
      [](std::size_t c, std::size_t n, void* m) { return static_cast<SessionMemory*>(m)->allocateZeroed(c, n); },
      [](void* p, std::size_t n, void* m) { return static_cast<SessionMemory*>(m)->resize(p, n); },
  };
}

}  // namespace zonewarden::http::detail
