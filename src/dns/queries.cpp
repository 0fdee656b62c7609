// The API's reads: the zone by its name, a zone's records by type and
// name page by page, a bounded listing, and the one record a lookup finds.
#include <cstdint>

#include "core/format.hpp"
#include "dns/api.hpp"
#include "dns/fleet.hpp"
#include "dns/names.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;

namespace {

// Pages of one filtered record list a lookup reads at most, and their size.
constexpr int kRecordPages = 10;
constexpr std::int64_t kLookupPage = 100;

}  // namespace

Result<std::optional<Record>> oneRecord(const std::vector<Record>& list, std::string_view type,
                                        std::string_view name) {
  const std::string want = canonHost(name);
  const Record* match = nullptr;
  for (const auto& r : list) {
    if (!core::equalFold(r.Type, type) || canonHost(r.Name) != want) continue;
    if (match != nullptr) return fail(fmt::format("ambiguous {} records for {}", type, name));
    match = &r;
  }
  if (match == nullptr) return std::optional<Record>();
  return std::optional<Record>(*match);
}

Result<std::string> API::zoneID(std::string_view name) const {
  const std::string want = canonHost(name);
  if (want.empty()) return fail("zone is required");
  if (reads_ != nullptr) {
    if (auto id = reads_->zoneID(tokenKey(), want)) return std::move(*id);
  }
  // The API's exact name filter: one request, however many zones the
  // account holds.
  auto url = endpoint(settings_.APIBase, "/zones", Query{{"name", want}, {"per_page", "50"}});
  if (!url) return fail(url.error());
  auto body = doRequest("GET", *url);
  if (!body) return fail(body.error());
  std::vector<Zone> zones;
  if (auto ok = decodeResult(*body, [&](const bj::value& v) { return decodeZones(v, zones); }); !ok) {
    return fail(ok.error());
  }
  // The answer's names are compared again, so a filter the API ignored
  // cannot pick another zone; of several, the active one.
  const Zone* pick = nullptr;
  for (const auto& z : zones) {
    if (z.ID.empty() || canonHost(z.Name) != want) continue;
    if (pick == nullptr || (z.Status == "active" && pick->Status != "active")) pick = &z;
  }
  if (pick == nullptr) return fail(fmt::format("zone {} not found", core::quoted(want)));
  if (reads_ != nullptr) reads_->putZone(tokenKey(), want, pick->ID);
  return pick->ID;
}

Result<bool> API::readPages(std::string_view zoneID, std::string_view type, std::string_view name,
                            std::int64_t perPage, std::int64_t maxPages, std::size_t maxRecords,
                            std::vector<Record>& out) const {
  for (std::int64_t page = 1;; ++page) {
    Query q{{"page", std::to_string(page)}, {"per_page", std::to_string(perPage)}};
    if (!type.empty()) q.emplace("type", type);
    if (!name.empty()) q.emplace("name.exact", name);
    auto url = endpoint(settings_.APIBase, dnsRecordsPath(zoneID), q);
    if (!url) return fail(url.error());
    auto body = doRequest("GET", *url);
    if (!body) return fail(body.error());
    std::vector<Record> list;
    PageInfo info;
    if (auto ok = decodeSuccess(*body, list, info); !ok) return fail(ok.error());
    const bool more = morePages(page, info, list.size());
    out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    if (!more) return false;
    if (page == maxPages || out.size() >= maxRecords) return true;
  }
}

Result<std::vector<Record>> API::records(std::string_view zoneID, std::string_view type,
                                         std::string_view name) const {
  std::vector<Record> all;
  auto more = readPages(zoneID, type, name, kLookupPage, kRecordPages, SIZE_MAX, all);
  if (!more) return fail(more.error());
  // A lookup that stopped early could miss the record and create it twice.
  if (*more) return fail(fmt::format("cloudflare: the record list has more than {} pages", kRecordPages));
  return all;
}

Result<RecordPage> API::listRecords(std::string_view zoneID, std::string_view type, std::string_view name,
                                    std::size_t max) const {
  RecordPage out;
  // Enough pages for one record past the bound, when pages are as large as
  // asked for.
  const auto pages = static_cast<std::int64_t>(max / kListPage + 1);
  auto more = readPages(zoneID, type, name, kListPage, pages, max + 1, out.records);
  if (!more) return fail(more.error());
  out.truncated = *more || out.records.size() > max;
  if (out.records.size() > max) out.records.resize(max);
  return out;
}

Result<Lookup> API::lookup(std::string_view zone, std::string_view type, std::string_view name) const {
  auto id = zoneID(zone);
  if (!id) return fail(id.error());
  return lookupIn(*id, type, name);
}

Result<std::string> API::otherAddress(std::string_view zoneID, std::string_view name, std::string_view except) const {
  auto list = records(zoneID, "", name);
  if (!list) return fail(list.error());
  const std::string want = canonHost(name);
  for (const auto& r : *list) {
    const std::string type = canonType(r.Type);
    if (type != except && isAddressType(type) && canonHost(r.Name) == want) return type;
  }
  return std::string();
}

Result<Lookup> API::lookupIn(std::string_view zoneID, std::string_view type, std::string_view name) const {
  auto list = records(zoneID, type, name);
  if (!list) return fail(list.error());
  auto one = oneRecord(*list, type, name);
  if (!one) return fail(one.error());
  Lookup out;
  out.zoneID = std::string(zoneID);
  if (*one) {
    out.found = true;
    out.record = std::move(**one);
  }
  return out;
}

}  // namespace zonewarden::dns
