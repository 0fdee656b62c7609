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

// Zones per page (the API's largest) and the most listed.
constexpr std::int64_t kZonePage = 50;
constexpr std::size_t kMaxZones = 1000;

// One page of the zone list: its zones (nullopt when the answer had no
// "result" array) and its "result_info".
struct ZonePage {
  std::optional<std::vector<Zone>> zones;
  PageInfo info;
};

core::Result<ZonePage> zonePage(const API& api, const Settings& settings, std::int64_t page) {
  auto url = endpoint(settings.APIBase, "/zones",
                      Query{{"page", std::to_string(page)}, {"per_page", std::to_string(kZonePage)}});
  if (!url) return fail(url.error());
  // The client's own 10-second limit is the deadline of this request.
  auto resp = api.send("GET", *url);
  if (!resp) {
    if (resp.error().is(kBudgetSpent) || resp.error().is(kCallDeadline)) return fail(resp.error());
    return fail(core::errorf("cloudflare zones: {}", resp.error()));
  }
  if (resp->status != 200) {
    return fail(fmt::format("cloudflare zones: HTTP {}", resp->status) + apiReasons(resp->body));
  }

  bool success = false;
  ZonePage out;
  core::json::ObjectDecoder d, info;
  info.field("total_pages", &out.info.totalPages)
      .field("total_count", &out.info.totalCount)
      .field("per_page", &out.info.perPage);
  d.field("success", &success)
      .field("result",
             [&](const bj::value& v) {
               std::vector<Zone> list;
               if (auto ok = decodeZones(v, list); !ok) return ok;
               out.zones = std::move(list);
               return core::Status{};
             })
      .field("result_info", info);
  if (auto ok = d.decode(resp->body); !ok) return fail(core::errorf("cloudflare zones: {}", ok.error()));
  if (!success) return fail("cloudflare zones: unsuccessful" + apiReasons(resp->body));
  return out;
}

// Every page until the API says the end, at most kMaxZones zones; past
// them "truncated". An account of up to 50 zones costs one request.
core::Result<bj::value> zonesOn(const API& api, const Settings& settings) {
  bj::value list = nullptr;
  bool truncated = false;
  for (std::int64_t page = 1;; ++page) {
    auto p = zonePage(api, settings, page);
    if (!p) return fail(p.error());
    if (!p->zones) break;  // no result: nothing more to read
    if (list.is_null()) list = bj::array{};
    auto& a = list.as_array();
    for (const auto& z : *p->zones) a.push_back(toJSON(z));
    if (!morePages(page, p->info, p->zones->size())) break;
    if (a.size() >= kMaxZones) {
      truncated = true;
      break;
    }
  }
  if (list.is_array() && list.as_array().size() > kMaxZones) {
    list.as_array().resize(kMaxZones);
    truncated = true;
  }
  bj::object out{{"zones", std::move(list)}};
  if (truncated) out["truncated"] = true;
  return out;
}

}  // namespace

core::Result<bj::value> listZones(const mcp::RequestContext& ctx, std::shared_ptr<Client> client,
                                  const Settings& settings, RequestBudget* budget, Reads* reads) {
  // The call's token goes with the API when this returns.
  auto api = openAPI(ctx.cancel, std::move(client), settings);
  if (!api) return fail(api.error());
  if (auto ok = api->useBudget(budget, ctx.identity, 1); !ok) return fail(ok.error());
  api->useReads(reads);
  api->allowReadCache();
  auto out = publicErr(zonesOn(*api, settings), api->token());
  if (out) api->markAge(*out);
  if (!out) logAPIFailure("dns.zones", ctx.identity, out.error());
  return out;
}

}  // namespace zonewarden::dns
