#include "dns/api.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <functional>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "dns/names.hpp"
#include "dns/record_lock.hpp"
#include "dns/token.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;
using core::Status;

namespace {

constexpr int kZonePages = 10;

void recordFields(core::json::ObjectDecoder& d, Record& r) {
  d.field("id", &r.ID)
      .field("type", &r.Type)
      .field("name", &r.Name)
      .field("content", &r.Content)
      .field("proxied", &r.Proxied)
      .field("ttl", &r.TTL);
}

// Go's decoding of a JSON array into a slice: null leaves it, any other
// non-array is an error, a null element is a zero element.
template <typename T>
Status decodeList(const bj::value& v, std::vector<T>& out, const std::function<Status(const bj::value&, T&)>& one) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail("json: cannot unmarshal non-array into a list");
  std::vector<T> list(v.as_array().size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto ok = one(v.as_array()[i], list[i]); !ok) return ok;
  }
  out = std::move(list);
  return {};
}

// The general envelope; result keeps the raw bytes of "result" ("" when absent).
Status envelope(std::string_view body, std::string& result) {
  bool success = false;
  core::json::ObjectDecoder d;
  d.field("success", &success).fieldRaw("result", &result);
  if (!d.decode(body) || !success) return fail("cloudflare: unsuccessful");
  return {};
}

Status decodeResult(std::string_view body, const std::function<Status(const bj::value&)>& into) {
  std::string raw;
  if (auto ok = envelope(body, raw); !ok) return ok;
  if (raw.empty()) return {};
  auto v = core::json::parse(raw);
  if (!v || !into(*v)) return fail("cloudflare: malformed result");
  return {};
}

}  // namespace

bj::value toJSON(const Record& r) {
  return bj::object{{"content", r.Content}, {"id", r.ID},   {"name", r.Name},
                    {"proxied", r.Proxied}, {"ttl", r.TTL}, {"type", r.Type}};
}

bj::value toJSON(const Zone& z) { return bj::object{{"id", z.ID}, {"name", z.Name}}; }

bj::value recordOutcome(const Record& r, bool wrote) {
  bj::value v = toJSON(r);
  v.as_object()["unchanged"] = !wrote;
  v.as_object()["wrote"] = wrote;
  return v;
}

Status decodeRecord(const bj::value& v, Record& out) {
  core::json::ObjectDecoder d;
  recordFields(d, out);
  return d.decode(v);
}

Status decodeRecords(const bj::value& v, std::vector<Record>& out) {
  return decodeList<Record>(v, out, decodeRecord);
}

Status decodeZones(const bj::value& v, std::vector<Zone>& out) {
  return decodeList<Zone>(v, out, [](const bj::value& e, Zone& z) {
    core::json::ObjectDecoder d;
    d.field("id", &z.ID).field("name", &z.Name);
    return d.decode(e);
  });
}

Status decodeSuccess(std::string_view body) {
  std::string raw;
  return envelope(body, raw);
}

Status decodeSuccess(std::string_view body, Record& out) {
  return decodeResult(body, [&](const bj::value& v) { return decodeRecord(v, out); });
}

Status decodeSuccess(std::string_view body, std::vector<Record>& out) {
  return decodeResult(body, [&](const bj::value& v) { return decodeRecords(v, out); });
}

Result<std::optional<Record>> oneRecord(const std::vector<Record>& list, std::string_view type,
                                        std::string_view name) {
  const std::string want = canonHost(name);
  const Record* match = nullptr;
  for (const auto& r : list) {
    if (!core::equalFold(r.Type, type) || canonHost(r.Name) != want) continue;
    if (match != nullptr) return fail(core::format("ambiguous %s records for %s", type, name));
    match = &r;
  }
  if (match == nullptr) return std::optional<Record>();
  return std::optional<Record>(*match);
}

// --- API ---------------------------------------------------------------------

API::API(API&& o) noexcept
    : cancel_(std::move(o.cancel_)), client_(std::move(o.client_)), settings_(std::move(o.settings_)),
      token_(std::move(o.token_)), probeSeam_(o.probeSeam_) {
  o.wipe();
}

API& API::operator=(API&& o) noexcept {
  if (this != &o) {
    wipe();
    cancel_ = std::move(o.cancel_);
    client_ = std::move(o.client_);
    settings_ = std::move(o.settings_);
    token_ = std::move(o.token_);
    probeSeam_ = o.probeSeam_;
    o.wipe();
  }
  return *this;
}

void API::wipe() noexcept { wipeString(token_); }

Status API::probe(std::string_view content) const { return probeOriginTLS(cancel_, content, probeSeam_); }

Result<API> openAPI(core::CancelToken cancel, std::shared_ptr<Client> client, const Settings& settings) {
  if (settings.APIBase.empty() || settings.TokenFile.empty()) {
    return fail("cloudflare api_base and token_file are required");
  }
  auto token = readToken(settings.TokenFile);
  if (!token) return fail(token.error());
  API a;
  a.cancel_ = std::move(cancel);
  a.client_ = std::move(client);
  a.settings_ = settings;
  a.token_ = std::move(*token);
  return a;
}

Result<HttpResponse> API::send(std::string_view method, std::string_view url,
                               std::optional<std::string_view> body) const {
  return client_->send(HttpRequest{method, url, token_, body, cancel_});
}

Result<std::string> API::doRequest(std::string_view method, const std::string& url, const bj::value* body) const {
  std::string json;
  if (body != nullptr) json = core::json::write(*body);
  auto resp = send(method, url, body != nullptr ? std::optional<std::string_view>(json) : std::nullopt);
  if (!resp) {
    if (resp.error().is(ErrBodyRead)) return fail("cloudflare: response read failed");
    return fail(core::format("cloudflare: %s", resp.error().message()));
  }
  if (resp->status != 200) return fail(core::format("cloudflare: HTTP %d", resp->status));
  return std::move(resp->body);
}

Result<ZonePage> API::zonePage(std::string_view name, int page) const {
  auto url = endpoint(settings_.APIBase, "/zones", Query{{"page", std::to_string(page)}, {"per_page", "50"}});
  if (!url) return fail(url.error());
  auto body = doRequest("GET", *url);
  if (!body) return fail(body.error());

  std::vector<Zone> zones;
  ZonePage out;
  core::json::ObjectDecoder info, d;
  bool success = false;
  info.field("total_pages", &out.totalPages);
  d.field("success", &success)
      .field("result", [&](const bj::value& v) { return decodeZones(v, zones); })
      .field("result_info", info);
  if (!d.decode(*body) || !success) return fail("cloudflare: unsuccessful");
  for (const auto& z : zones) {
    if (!z.ID.empty() && canonHost(z.Name) == name) {
      out.id = z.ID;
      break;
    }
  }
  out.count = zones.size();
  return out;
}

Result<std::string> API::zoneID(std::string_view name) const {
  const std::string want = canonHost(name);
  if (want.empty()) return fail("zone is required");
  for (int page = 1; page <= kZonePages; ++page) {
    auto p = zonePage(want, page);
    if (!p) return fail(p.error());
    if (!p->id.empty()) return p->id;
    if (p->totalPages == 0 || p->totalPages <= page || p->count == 0) break;
  }
  return fail(core::format("zone %q not found", want));
}

Result<std::vector<Record>> API::records(std::string_view zoneID, std::string_view type,
                                         std::string_view name) const {
  Query q{{"per_page", "100"}};
  if (!type.empty()) q.emplace("type", type);
  if (!name.empty()) q.emplace("name", name);
  auto url = endpoint(settings_.APIBase, dnsRecordsPath(zoneID), q);
  if (!url) return fail(url.error());
  auto body = doRequest("GET", *url);
  if (!body) return fail(body.error());
  std::vector<Record> list;
  if (auto ok = decodeSuccess(*body, list); !ok) return fail(ok.error());
  return list;
}

Result<Lookup> API::lookup(std::string_view zone, std::string_view type, std::string_view name) const {
  Lookup out;
  auto id = zoneID(zone);
  if (!id) return fail(id.error());
  out.zoneID = std::move(*id);
  auto list = records(out.zoneID, type, name);
  if (!list) return fail(list.error());
  auto one = oneRecord(*list, type, name);
  if (!one) return fail(one.error());
  if (*one) {
    out.found = true;
    out.record = std::move(**one);
  }
  return out;
}

Result<Record> API::writeRecord(std::string_view zoneID, const Record* existing, std::string_view type,
                                std::string_view name, std::string_view content, bool proxied,
                                std::int64_t ttl) const {
  // Members in ascending key order, as the encoder writes them.
  const bj::value body = bj::object{
      {"content", content}, {"name", name}, {"proxied", proxied}, {"ttl", ttl}, {"type", type}};
  std::string path;
  std::string_view method;
  if (existing != nullptr) {
    if (existing->ID.empty()) return fail("cloudflare: record id is empty");
    method = "PATCH";
    path = dnsRecordsPath(zoneID, existing->ID);
  } else {
    method = "POST";
    path = dnsRecordsPath(zoneID);
  }
  auto url = endpoint(settings_.APIBase, path);
  if (!url) return fail(url.error());
  auto resp = doRequest(method, *url, &body);
  if (!resp) return fail(resp.error());
  Record stored;
  if (auto ok = decodeSuccess(*resp, stored); !ok) return fail(ok.error());
  return stored;
}

Result<Record> API::writeChecked(std::string_view zoneID, const Record* prior, std::string_view type,
                                 std::string_view name, std::string_view content, bool proxied,
                                 std::int64_t ttl) const {
  auto held = RecordLocks::process().lock(zoneID, type, name);
  auto list = records(zoneID, type, name);
  if (!list) return fail(list.error());
  auto current = oneRecord(*list, type, name);
  if (!current) return fail(current.error());
  if (prior != nullptr) {
    const Record* now = current->has_value() ? &**current : nullptr;
    if (now != nullptr && now->ID == prior->ID && now->Content == prior->Content && now->Proxied == prior->Proxied &&
        now->TTL == prior->TTL) {
      return writeRecord(zoneID, now, type, name, content, proxied, ttl);
    }
  } else if (!current->has_value()) {
    return writeRecord(zoneID, nullptr, type, name, content, proxied, ttl);
  }
  return fail("cloudflare: record changed before write");
}

}  // namespace zonewarden::dns
