#include "dns/zones.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <vector>

#include "core/format.hpp"
#include "core/json.hpp"
#include "dns/api.hpp"
#include "dns/url.hpp"
#include "dns/writes.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;

namespace {

core::Result<bj::value> zonesOn(API& api, const Settings& settings) {
  auto url = endpoint(settings.APIBase, "/zones");
  if (!url) return fail(url.error());
  // The client's own 10-second limit is the deadline of this request.
  auto resp = api.send("GET", *url);
  if (!resp) {
    if (resp.error().is(kBudgetSpent) || resp.error().is(kCallDeadline)) return fail(resp.error());
    return fail(core::errorf("cloudflare zones: %w", resp.error()));
  }
  if (resp->status != 200) {
    return fail(core::format("cloudflare zones: HTTP %d", resp->status) + apiReasons(resp->body));
  }

  bool success = false;
  std::optional<std::vector<Zone>> zones;
  core::json::ObjectDecoder d;
  d.field("success", &success).field("result", [&](const bj::value& v) {
    std::vector<Zone> list;
    if (auto ok = decodeZones(v, list); !ok) return ok;
    zones = std::move(list);
    return core::Status{};
  });
  if (auto ok = d.decode(resp->body); !ok) return fail(core::errorf("cloudflare zones: %w", ok.error()));
  if (!success) return fail("cloudflare zones: unsuccessful" + apiReasons(resp->body));

  bj::value list = nullptr;
  if (zones) {
    bj::array a;
    a.reserve(zones->size());
    for (const auto& z : *zones) a.push_back(toJSON(z));
    list = std::move(a);
  }
  return bj::object{{"zones", std::move(list)}};
}

}  // namespace

core::Result<bj::value> listZones(const mcp::RequestContext& ctx, std::shared_ptr<Client> client,
                                  const Settings& settings, Budget* budget) {
  // The call's token goes with the API when this returns.
  auto api = openAPI(ctx.cancel, std::move(client), settings);
  if (!api) return fail(api.error());
  if (auto ok = api->useBudget(budget, ctx.identity, 1); !ok) return fail(ok.error());
  auto out = publicErr(zonesOn(*api, settings), api->token());
  if (!out) logAPIFailure("dns.zones", ctx.identity, out.error());
  return out;
}


}  // namespace zonewarden::dns
