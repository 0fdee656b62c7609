// The memory of one HTTP/2 session: nghttp2's allocator. Internal to the
// HTTP layer.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace zonewarden::http::detail {

// nghttp2's allocator for one session. Its one large block, the 16 KiB
// outbound frame buffer it allocates with the session and keeps for the
// session's life, is mapped on its own, so that an idle connection can
// hand that block's pages back (idle()) and take fresh ones on its next
// frame; everything else comes from malloc, and so does every block
// allocated once the session is made (seal()): a large one then may hold
// what is still needed while the session idles, such as the header block
// of a stream already reset, which nghttp2 decodes to the end.
class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;
  ~SessionMemory();
  // The allocator to hand nghttp2; `this` must outlive the session.
  nghttp2_mem allocator() noexcept;
  void* allocate(std::size_t n);
  void* allocateZeroed(std::size_t count, std::size_t size);
  void* resize(void* p, std::size_t n);
  void release(void* p);
  // The mapped blocks' contents are not needed until the next frame: their
  // pages go back to the system. Call only with nothing queued to send.
  void idle();
  // Something was written since idle(): the next idle() gives pages back.
  void touched() noexcept { touched_ = true; }
  // The session is made: no block allocated from now on is mapped.
  void seal() noexcept { sealed_ = true; }

 private:
  struct Block {
    void* p;
    std::size_t size;
  };
  std::vector<Block> mapped_;
  bool touched_ = false;
  bool sealed_ = false;
};

}  // namespace zonewarden::http::detail
