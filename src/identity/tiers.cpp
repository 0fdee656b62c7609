#include "identity/tiers.hpp"

#include "core/format.hpp"
#include "core/utf8.hpp"

namespace zonewarden::identity {

core::Result<TierSlug> Split(std::string_view identity) {
  identity = core::trimSpace(identity);
  const std::size_t colon = identity.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == identity.size()) {
    return core::fail(fmt::format("identity {} is not tier:slug", core::quoted(identity)));
  }
  const std::string_view tier = identity.substr(0, colon);
  if (Rank(tier) == 0) return core::fail(fmt::format("unknown tier {}", core::quoted(tier)));
  return TierSlug{std::string(tier), std::string(identity.substr(colon + 1))};
}

int Rank(std::string_view tier) noexcept {
  if (tier == kRead) return 1;
  if (tier == kWrite) return 2;
  if (tier == kAdmin) return 3;
  return 0;
}

bool Permits(std::string_view identity, std::string_view required) {
  const int need = Rank(required);
  if (need == 0) return false;
  auto split = Split(identity);
  return split && Rank(split->Tier) >= need;
}

}  // namespace zonewarden::identity
