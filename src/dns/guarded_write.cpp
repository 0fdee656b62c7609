// The API's writes: a record created or updated, and the guarded forms a
// tool uses, which re-read the record under its lock and send nothing when
// it is no longer as the plan read it (one record, a batch, a delete).
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "core/format.hpp"
#include "core/json.hpp"
#include "dns/api.hpp"
#include "dns/record_lock.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;
using core::Status;

Result<Record> API::writeRecord(std::string_view zoneID, const Record* existing, std::string_view type,
                                std::string_view name, std::string_view content, bool proxied,
                                std::int64_t ttl) const {
  // Members in ascending key order, as the encoder writes them.
  const bj::value body = bj::object{
      {"content", content}, {"name", name}, {"proxied", proxied}, {"ttl", ttl}, {"type", type}};
  if (existing != nullptr && existing->ID.empty()) return fail("cloudflare: record id is empty");
  auto resp = existing != nullptr ? write("PATCH", dnsRecordsPath(zoneID, existing->ID), &body)
                                  : write("POST", dnsRecordsPath(zoneID), &body);
  if (!resp) return fail(resp.error());
  Record stored;
  if (auto ok = decodeSuccess(*resp, stored); !ok) return fail(ok.error());
  return stored;
}

Result<std::optional<Record>> API::stillAsRead(std::string_view zoneID, const Record* prior, std::string_view type,
                                               std::string_view name) const {
  // The re-read sees the record as it is now: no shared or cached answer.
  FreshReads fresh(*this);
  auto list = records(zoneID, type, name);
  if (!list) return fail(list.error());
  auto current = oneRecord(*list, type, name);
  if (!current) return fail(current.error());
  const Record* now = current->has_value() ? &**current : nullptr;
  const bool same = prior == nullptr ? now == nullptr
                                     : now != nullptr && now->ID == prior->ID && now->Content == prior->Content &&
                                           now->Proxied == prior->Proxied && now->TTL == prior->TTL;
  if (!same) return fail("cloudflare: record changed before write");
  return std::move(*current);
}

Result<Record> API::writeChecked(std::string_view zoneID, const Record* prior, std::string_view type,
                                 std::string_view name, std::string_view content, bool proxied,
                                 std::int64_t ttl) const {
  auto held = RecordLocks::process().lock(zoneID, type, name, cancel_, deadline_);
  if (!held) return fail(held.error());
  auto current = stillAsRead(zoneID, prior, type, name);
  if (!current) return fail(current.error());
  return writeRecord(zoneID, current->has_value() ? &**current : nullptr, type, name, content, proxied, ttl);
}

Status API::writeBatchChecked(std::string_view zoneID, const std::vector<BatchWrite>& writes) const {
  std::vector<RecordLocks::Held> held;
  bj::array patches, posts;
  for (const auto& w : writes) {
    auto lock = RecordLocks::process().lock(zoneID, w.type, w.name, cancel_, deadline_);
    if (!lock) return fail(lock.error());
    held.push_back(std::move(*lock));
    auto current = stillAsRead(zoneID, w.existing, w.type, w.name);
    if (!current) return fail(current.error());
    bj::object rec{{"content", w.content}, {"name", w.name}, {"proxied", w.proxied}, {"ttl", w.ttl}, {"type", w.type}};
    if (w.existing != nullptr) {
      if (w.existing->ID.empty()) return fail("cloudflare: record id is empty");
      rec["id"] = w.existing->ID;
      core::json::sortKeys(rec);
      patches.push_back(std::move(rec));
    } else {
      posts.push_back(std::move(rec));
    }
  }
  auto posted = sendBatch(zoneID, {}, std::move(patches), std::move(posts));
  if (!posted) return fail(posted.error());
  return {};
}

Result<std::vector<Record>> API::sendBatch(std::string_view zoneID, bj::array deletes, bj::array patches,
                                           bj::array posts) const {
  bj::object body;
  if (!deletes.empty()) body["deletes"] = std::move(deletes);
  if (!patches.empty()) body["patches"] = std::move(patches);
  if (!posts.empty()) body["posts"] = std::move(posts);
  const bj::value v = std::move(body);
  auto url = endpoint(settings_.APIBase, dnsRecordsPath(zoneID) + "/batch");
  if (!url) return fail(url.error());
  const std::string json = core::json::write(v);
  auto resp = send("POST", *url, json);
  if (!resp) {
    // Refused before it left: nothing was sent.
    if (resp.error().is(kBudgetSpent) || resp.error().is(kWriteStopped)) return fail(resp.error());
    std::string why = resp.error().is(kCallDeadline) ? resp.error().message()
                                                     : core::errorf("cloudflare: {}", resp.error()).message();
    return fail(why + " (the batch may or may not have been applied: list the records)");
  }
  constexpr std::string_view kRefused = "cloudflare: batch refused, nothing was applied: ";
  if (resp->status != 200) {
    return fail(std::string(kRefused) + fmt::format("HTTP {}", resp->status) + apiReasons(resp->body));
  }
  std::vector<Record> out;
  auto ok = decodeResult(resp->body, [&](const bj::value& r) -> Status {
    if (!r.is_object()) return fail("json: cannot unmarshal non-object into the batch result");
    for (std::string_view key : {"deletes", "patches", "puts", "posts"}) {
      std::vector<Record> list;
      if (const auto* a = r.as_object().if_contains(key); a != nullptr) {
        if (auto ok = decodeRecords(*a, list); !ok) return ok;
      }
      if (key == "posts") out = std::move(list);
    }
    return {};
  });
  if (!ok) {
    if (ok.error().message().starts_with("cloudflare: unsuccessful")) {
      return fail(std::string(kRefused) + ok.error().message().substr(12));
    }
    return fail(ok.error());
  }
  return out;
}

Status API::deleteChecked(std::string_view zoneID, const Record& prior) const {
  if (prior.ID.empty()) return fail("cloudflare: record id is empty");
  auto held = RecordLocks::process().lock(zoneID, prior.Type, prior.Name, cancel_, deadline_);
  if (!held) return fail(held.error());
  // Several records may share the type and name: the one deleted is found
  // by its ID among them, as they are now.
  FreshReads fresh(*this);
  auto list = records(zoneID, prior.Type, prior.Name);
  if (!list) return fail(list.error());
  const auto now = std::find_if(list->begin(), list->end(), [&](const Record& r) { return r.ID == prior.ID; });
  if (now == list->end() || now->Content != prior.Content || now->Proxied != prior.Proxied || now->TTL != prior.TTL) {
    return fail("cloudflare: record changed before write");
  }
  auto resp = write("DELETE", dnsRecordsPath(zoneID, prior.ID), nullptr);
  if (!resp) return fail(resp.error());
  std::string deleted;
  auto ok = decodeResult(*resp, [&](const bj::value& r) -> Status {
    core::json::ObjectDecoder d;
    d.field("id", &deleted);
    return d.decode(r);
  });
  if (!ok) return ok;
  if (deleted != prior.ID) return fail("cloudflare: malformed result");
  return {};
}

}  // namespace zonewarden::dns
