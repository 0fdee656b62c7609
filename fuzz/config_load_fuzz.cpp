// Any bytes given to the configuration decoder and validator end in a
// record or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cfg = zonewarden::config::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cfg) {
    (void)cfg->Validate();
    (void)cfg->RuntimePath();
  }
  return 0;
}
