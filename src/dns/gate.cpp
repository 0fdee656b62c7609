#include "dns/gate.hpp"

#include "identity/tiers.hpp"

namespace zonewarden::dns {

core::Status requireWrite(const mcp::RequestContext& ctx) {
  auto split = identity::Split(ctx.identity);
  if (!split || identity::Rank(split->Tier) < identity::Rank(identity::kWrite)) {
    return core::fail(std::string(kWriteRefused));
  }
  return {};
}

}  // namespace zonewarden::dns
