#include "audit/types.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/crypto.hpp"

namespace zonewarden::audit {

EpochMs NowEpochMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string NewULIDLike() { return newULIDLikeAt(NowEpochMs()); }

std::string newULIDLikeAt(EpochMs now) {
  auto random = core::crypto::randomBytes(8);
  return fmt::format("{:012x}", now) + (random ? core::crypto::hex(*random) : std::string(16, '0'));
}

}  // namespace zonewarden::audit
