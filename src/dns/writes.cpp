#include "dns/writes.hpp"

#include "core/json.hpp"
#include "dns/api.hpp"
#include "dns/args.hpp"
#include "dns/digest.hpp"
#include "dns/fleet.hpp"
#include "dns/gate.hpp"
#include "dns/names.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;

namespace {

// Opens the call's API (with the tests' probe seam, if any) and runs op on
// it. The result's members go out in ascending key order.
template <typename Op>
Result<bj::value> onAPI(const mcp::RequestContext& ctx, const Tools& tools, Op&& op) {
  auto out = withAPI(ctx.cancel, tools.client, tools.settings, [&](API& api) {
    api.useProbeSeam(tools.probe.get());
    return op(api);
  });
  if (out && out->is_object()) core::json::sortKeys(out->as_object());
  return out;
}

}  // namespace

Result<bj::value> ensureRecord(const mcp::RequestContext& ctx, const Tools& tools, std::string_view arguments) {
  if (auto gate = requireWrite(ctx); !gate) return fail(gate.error());
  auto in = parseEnsure(arguments);
  if (!in) return fail(in.error());
  return onAPI(ctx, tools, [&](API& api) {
    return api.ensure(in->Zone, in->Type, in->Name, in->Content, in->Proxied, in->TTL, in->Confirm);
  });
}

Result<bj::value> ensureDual(const mcp::RequestContext& ctx, const Tools& tools, std::string_view arguments) {
  if (auto gate = requireWrite(ctx); !gate) return fail(gate.error());
  auto in = parseDual(arguments);
  if (!in) return fail(in.error());
  if (in->AAAA.empty() && in->Gap.empty()) return fail("aaaa is required unless aaaa_gap_reason records the gap");
  DualRequest req;
  req.zone = canonHost(in->Zone);
  req.name = canonRecordName(req.zone, in->Name);
  req.a = std::move(in->A);
  req.aaaa = std::move(in->AAAA);
  req.gap = std::move(in->Gap);
  req.proxied = in->Proxied;
  req.ttl = in->TTL;
  return onAPI(ctx, tools, [&](API& api) { return api.ensureDual(req, in->Confirm); });
}

Result<bj::value> setProxied(const mcp::RequestContext& ctx, const Tools& tools, std::string_view arguments) {
  if (auto gate = requireWrite(ctx); !gate) return fail(gate.error());
  auto in = parseProxied(arguments);
  if (!in) return fail(in.error());
  const bool on = *in->Proxied;
  const std::string digest = confirmDigest({"set_proxied", in->Zone, "A", in->Name, planWord(in->Proxied)});
  if (on && isFleetHost(in->Name)) return fail(fleetProxiedRefusal(in->Name, in->Confirm, digest));
  return onAPI(ctx, tools, [&](API& api) { return api.setProxied(in->Zone, in->Name, on, in->Confirm, digest); });
}

}  // namespace zonewarden::dns
