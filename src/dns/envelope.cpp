// The API's answers decoded: the general envelope {"success", "result"},
// the shapes of its results (records, zones, a batch's lists), a list's
// pages; and a record as the tools report it.
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>

#include "core/json.hpp"
#include "dns/api.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Status;

namespace {

void recordFields(core::json::ObjectDecoder& d, Record& r) {
  d.field("id", &r.ID)
      .field("type", &r.Type)
      .field("name", &r.Name)
      .field("content",
             [&r](const bj::value& v) -> Status {
               if (!v.is_string()) return fail("json: cannot unmarshal into field content of type string");
               r.Content = std::string_view(v.as_string());
               r.HasContent = true;
               return {};
             })
      .field("proxied",
             [&r](const bj::value& v) -> Status {
               if (!v.is_bool()) return fail("json: cannot unmarshal into field proxied of type bool");
               r.Proxied = v.as_bool();
               r.HasProxied = true;
               return {};
             })
      .field("ttl", &r.TTL)
      .field("priority",
             [&r](const bj::value& v) -> Status {
               if (!v.is_int64() && !v.is_uint64()) {
                 return fail("json: cannot unmarshal into field priority of type int64");
               }
               r.Priority = v.to_number<std::int64_t>();
               return {};
             })
      .field("data",
             [&r](const bj::value& v) -> Status {
               r.Data = core::json::write(v);
               return {};
             })
      .field("comment", &r.Comment)
      .field("modified_on", &r.ModifiedOn);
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
  if (!d.decode(body) || !success) return fail("cloudflare: unsuccessful" + apiReasons(body));
  return {};
}

}  // namespace

Status decodeResult(std::string_view body, const std::function<Status(const bj::value&)>& into) {
  std::string raw;
  if (auto ok = envelope(body, raw); !ok) return ok;
  if (raw.empty()) return {};
  auto v = core::json::parse(raw);
  if (!v || !into(*v)) return fail("cloudflare: malformed result");
  return {};
}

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
    d.field("id", &z.ID).field("name", &z.Name).field("status", &z.Status);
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

Status decodeSuccess(std::string_view body, std::vector<Record>& out, PageInfo& info) {
  if (auto ok = decodeSuccess(body, out); !ok) return ok;
  core::json::ObjectDecoder page, d;
  page.field("total_pages", &info.totalPages).field("total_count", &info.totalCount).field("per_page", &info.perPage);
  d.field("result_info", page);
  if (!d.decode(body)) return fail("cloudflare: malformed result");
  return {};
}

bool morePages(std::int64_t page, const PageInfo& info, std::size_t got) {
  if (got == 0) return false;
  if (info.totalPages > 0) return page < info.totalPages;
  if (info.totalCount > 0 && info.perPage > 0) return page * info.perPage < info.totalCount;
  return info.perPage > 0 && static_cast<std::int64_t>(got) >= info.perPage;
}

}  // namespace zonewarden::dns
