// An entry in a registry of callbacks (a cancellation's callbacks, the
// descriptor budget's reclaimers), removed when its Registration is reset,
// replaced or destroyed. Move-only.
//
// `Handle` reaches the registry (a shared_ptr that keeps it alive, or a
// weak_ptr that lets it go first); `Unregister(handle, id)` removes entry
// `id` and is called once, by the first reset, with the handle moved out.
// Ids start at 1: 0 marks a registration that holds nothing.
#pragma once

#include <cstdint>
#include <utility>

namespace zonewarden::core {

template <typename Handle, void (*Unregister)(Handle, std::uint64_t)>
class Registration {
 public:
  Registration() = default;
  // For the registry: entry `id`, reached through `handle`.
  Registration(Handle handle, std::uint64_t id) : handle_(std::move(handle)), id_(id) {}
  Registration(Registration&& o) noexcept : handle_(std::move(o.handle_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::move(o.handle_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  void reset() {
    if (id_ == 0) return;
    Unregister(std::exchange(handle_, Handle{}), std::exchange(id_, 0));
  }

 private:
  Handle handle_{};
  std::uint64_t id_ = 0;
};

}  // namespace zonewarden::core
