// The Cloudflare API v4 as the DNS tools use it: one authenticated JSON
// request with its status and envelope checks under the request budget,
// the zone search, the record list, and the record write with its guarded
// form. What to write is planning.hpp's to decide, and running a tool's
// plan against the API is operations.hpp's; the API only refuses a guarded
// write whose record is no longer as it was read.
//
// One file per job: the API of a call and each request it sends
// (api.cpp), the answers decoded (envelope.cpp), the API's reasons cleaned
// for the agent (reasons.cpp), the reads (queries.cpp), the writes and
// their guarded forms (guarded_write.cpp).
//
// An API is opened per tool call (openAPI), owned by that call, and wiped
// when the call ends (wipe), after any error text has passed through
// publicErr (errors.hpp) with its token. Every request of the call is bound
// to the call's cancellation.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/write_watch.hpp"
#include "dns/client.hpp"
#include "dns/errors.hpp"
#include "dns/probe.hpp"
#include "dns/reads.hpp"
#include "dns/record.hpp"
#include "dns/request_budget.hpp"
#include "dns/settings.hpp"
#include "dns/url.hpp"

namespace zonewarden::dns {

struct Zone {
  std::string ID;      // "id"
  std::string Name;    // "name"
  std::string Status;  // "status": "active", "pending", ...
};

// The API's own reasons for a failed answer, as the agent may read them:
// ": 9021 TTL must be ...; 1004 ..." (code and message of each error, then
// of the errors in its "error_chain"), at most three, each cut to 200 bytes
// at a character boundary, control characters removed; "" when the body
// holds none.
std::string apiReasons(std::string_view body);

// {"content","id","name","proxied","ttl","type"} as the tools report a record.
boost::json::value toJSON(const Record& r);

boost::json::value toJSON(const Zone& z);
// A writing tool's answer about one record: the record's six members with
// "wrote" and "unchanged" (true when nothing was written).
boost::json::value recordOutcome(const Record& r, bool wrote);

// Decoders of the API's "result" shapes, by the configuration's JSON rules
// (unknown members ignored, case-insensitive names, null leaves a field).
// A record without "content" or "proxied" (a record kept as a data object,
// or one that cannot be proxied) decodes with them empty and false.
core::Status decodeRecord(const boost::json::value& v, Record& out);
core::Status decodeRecords(const boost::json::value& v, std::vector<Record>& out);
core::Status decodeZones(const boost::json::value& v, std::vector<Zone>& out);

// "result_info" of a list; each member 0 when absent (the API may leave
// "total_pages" out).
struct PageInfo {
  std::int64_t totalPages = 0;  // "total_pages"
  std::int64_t totalCount = 0;  // "total_count"
  std::int64_t perPage = 0;     // "per_page"
};

// The page size of a record listing: a page of records as large as the API
// makes them (a TXT content of 2,048 characters, a comment, tags, the
// metadata: at most 4 KiB each) still fits in the client's bound on an
// answer's bytes.
inline constexpr std::int64_t kListPage = static_cast<std::int64_t>(kMaxBodyBytes / 4096);

// Whether a list goes on after `page` (from 1), which held `got` items:
// by "total_pages" when given, else by "total_count" and "per_page", else
// while pages come back full. An empty page is always the end.
bool morePages(std::int64_t page, const PageInfo& info, std::size_t got);

// A zone's records as a listing reads them: at most the bound asked for, in
// the API's order, and whether the zone held more.
struct RecordPage {
  std::vector<Record> records;
  bool truncated = false;
};

// One record of a batch write: an update of `existing` (sent as a patch,
// which leaves the members it does not name as they are) or, when it is
// null, a creation (a post).
struct BatchWrite {
  const Record* existing = nullptr;
  std::string_view type;
  std::string_view name;
  std::string_view content;
  bool proxied = false;
  std::int64_t ttl = 1;
};

// Checks the general envelope {"success": true, "result": ...} and, when an
// out is given, decodes "result" into it (an absent or null result leaves it
// as it was). Errors: "cloudflare: unsuccessful" with the API's reasons
// (not decodable, or "success" not true), "cloudflare: malformed result".
core::Status decodeSuccess(std::string_view body);
core::Status decodeSuccess(std::string_view body, Record& out);
core::Status decodeSuccess(std::string_view body, std::vector<Record>& out);
core::Status decodeSuccess(std::string_view body, std::vector<Record>& out, PageInfo& info);
// The general envelope's checks, then "result" parsed and handed to into
// (not called when "result" is absent); into's failure, or a result that
// does not parse, is "cloudflare: malformed result".
core::Status decodeResult(std::string_view body, const std::function<core::Status(const boost::json::value&)>& into);

// The record a lookup found (or not) in its zone.
struct Lookup {
  std::string zoneID;
  bool found = false;
  Record record;  // meaningful when found
};

// Whether exactly one record of the list matches type (any letter case) and
// name (canonHost on both sides), and that record; "ambiguous %s records for
// %s" (type and name as passed) when several match.
core::Result<std::optional<Record>> oneRecord(const std::vector<Record>& list, std::string_view type,
                                              std::string_view name);

class API {
 public:
  // Reserves n requests of the process's budget for this call, for agent;
  // every request then takes one (more are reserved one at a time when the
  // call needs them) and what is left goes back when the API goes. Without
  // it the call is not counted. Errors: the budget's refusals.
  core::Status useBudget(RequestBudget* budget, std::string_view agent, std::int64_t n);

  // The call's cancellation, for locks taken on its behalf.
  const core::CancelToken& cancel() const noexcept { return cancel_; }

  // Shares the call's reads with other calls' and uses the zone cache
  // (reads.hpp); without it every read is the call's own request.
  void useReads(Reads* reads) noexcept { reads_ = reads; }
  // This call's reads may be answered from the read cache (the listing
  // tools; never a writing tool, a dry-run or a re-read).
  void allowReadCache() noexcept { readCache_ = true; }
  // The age in seconds of the oldest cached answer this call used; none
  // when every answer was the API's own.
  std::optional<std::int64_t> cachedAge() const noexcept { return cachedAge_; }
  // Puts that age into an answer object as "age_s", when there is one.
  void markAge(boost::json::value& answer) const;

  // The end of the call's time (openAPI sets it the client's callDeadline
  // ahead).
  std::chrono::steady_clock::time_point deadline() const noexcept { return deadline_; }

  // Sends one request under the call's cancellation with the bearer token
  // and returns the answer whatever its status; errors are the client's, or
  // the budget's refusal (kind kBudgetSpent) before anything is sent. The
  // answer's rate-limit headers go to the budget (RequestBudget::answered). A GET
  // may be answered by another call's identical request (still charged to
  // this call's budget) or, when allowed, by the read cache (not charged);
  // any other method drops the zone's cached reads. A request about a zone
  // that answers 404, 7000 or 7003 drops the zone from the zone cache.
  core::Result<HttpResponse> send(std::string_view method, std::string_view url,
                                  std::optional<std::string_view> body = std::nullopt) const;

  // send with a JSON body, if any, and the answer's checks.
  // Errors: "cloudflare: %s" (transport, with the transport's own text),
  // "cloudflare: response read failed", "cloudflare: HTTP %d" (any status
  // but 200) followed by the API's reasons. Returns the body, cut at
  // 1,048,576 bytes.
  core::Result<std::string> doRequest(std::string_view method, const std::string& url,
                                      const boost::json::value* body = nullptr) const;

  // The identifier of the zone whose canonical name is canonHost(name), by
  // the API's name filter in one request (none while the zone cache holds
  // it); of several zones of that name the one whose status is "active",
  // else the first. Errors: "zone is
  // required", "zone %q not found", and those of the request.
  core::Result<std::string> zoneID(std::string_view name) const;

  // The zone's records of that type and name (filtered by "type" and
  // "name.exact"), every page of 100 as "result_info" tells, at most 10
  // pages: a longer list fails rather than risk missing a record. A null
  // result is an empty page.
  core::Result<std::vector<Record>> records(std::string_view zoneID, std::string_view type,
                                            std::string_view name) const;

  // Every record of the zone, or those of a type and name (the "type" and
  // "name.exact" filters), page by page until the API says the end, at most
  // `max` in the API's order; "truncated" when the zone held more, or when
  // the pages came back so small that the bound's pages did not reach it.
  core::Result<RecordPage> listRecords(std::string_view zoneID, std::string_view type, std::string_view name,
                                       std::size_t max) const;

  // zoneID, records, oneRecord; the first error is returned.
  core::Result<Lookup> lookup(std::string_view zone, std::string_view type, std::string_view name) const;
  // The type of an address record (A, AAAA, CNAME) of the name other than
  // `except`, or "" when it has none: one record list of the name, read only
  // for a fleet host about to get a new address record.
  core::Result<std::string> otherAddress(std::string_view zoneID, std::string_view name, std::string_view except) const;
  // The same in a zone already found.
  core::Result<Lookup> lookupIn(std::string_view zoneID, std::string_view type, std::string_view name) const;

  // Creates the record (POST) when existing is null, else updates existing
  // (PATCH by its ID) with the five members; returns the record as the API
  // stored it. "cloudflare: record id is empty" for an update without ID.
  core::Result<Record> writeRecord(std::string_view zoneID, const Record* existing, std::string_view type,
                                   std::string_view name, std::string_view content, bool proxied,
                                   std::int64_t ttl) const;

  // Re-reads the record and writes only if it is still `prior` (same ID,
  // content, proxied and TTL), or still absent when prior is null; otherwise
  // nothing is written and the call fails with "cloudflare: record changed
  // before write". There is no conditional header; instead the re-read and
  // the write hold the record's lock in the process (record_lock.hpp), so
  // two calls of this process cannot both act on the same re-read state.
  core::Result<Record> writeChecked(std::string_view zoneID, const Record* prior, std::string_view type,
                                    std::string_view name, std::string_view content, bool proxied,
                                    std::int64_t ttl) const;

  // Writes several records in one batch request, which the API applies
  // whole or not at all: each record is re-read first and, as for
  // writeChecked, nothing is sent when any of them is no longer as it was
  // ("cloudflare: record changed before write"). Every record's lock is
  // held from its re-read to the answer, taken in the order given.
  core::Status writeBatchChecked(std::string_view zoneID, const std::vector<BatchWrite>& writes) const;

  // One batch request: the records to delete ({"id"}), to patch (with
  // "id") and to post, sent in the arrays that hold something; the API
  // applies deletes, patches, puts and posts in that order in one
  // transaction. Returns the posted records in the order sent. A refusal
  // reads "cloudflare: batch refused, nothing was applied: HTTP %d: …"; a
  // failure that leaves the outcome unknown (transport, deadline) says so.
  core::Result<std::vector<Record>> sendBatch(std::string_view zoneID, boost::json::array deletes,
                                              boost::json::array patches, boost::json::array posts) const;

  // Deletes the record by its ID after re-reading it under its lock: when
  // it is no longer `prior` (same ID, content, proxy flag and TTL) nothing
  // is sent and the call fails with "cloudflare: record changed before
  // write". The API answers {"result": {"id"}} with the deleted ID.
  core::Status deleteChecked(std::string_view zoneID, const Record& prior) const;

  // The call's watch of its outward writes (null: none). Before the first
  // request that is not a GET leaves, its beforeWrite runs; a refusal
  // there fails that request (kind kWriteStopped, the refusal's text) and
  // nothing is sent. Each such request is marked sent as it leaves. Must
  // outlive the API.
  void watchWrites(core::WriteWatch* writes) noexcept { writes_ = writes; }

  // The origin TLS probe under the call's cancellation.
  core::Status probe(std::string_view content) const;
  // For tests only: where probes connect and what they trust. Must outlive
  // the API.
  void useProbeSeam(const ProbeSeam* seam) noexcept { probeSeam_ = seam; }

  // The token read for this call, for publicErr.
  const std::string& token() const noexcept { return token_; }
  // Zeroes and drops the token. The API makes no request afterwards.
  void wipe() noexcept;

  ~API() { wipe(); }
  // A moved-from API holds no token (nor a trace of one).
  API(API&& o) noexcept;
  API& operator=(API&& o) noexcept;

 private:
  // The record of that type and name found again, which must still be
  // `prior` (or still absent when prior is null): what was found, or
  // "cloudflare: record changed before write". Callers hold its lock.
  core::Result<std::optional<Record>> stillAsRead(std::string_view zoneID, const Record* prior, std::string_view type,
                                                  std::string_view name) const;
  // Pages of a filtered record list into out; stops at the end of the
  // list, after maxPages pages, or once out holds at least maxRecords.
  // Returns whether the list went on past where it stopped.
  core::Result<bool> readPages(std::string_view zoneID, std::string_view type, std::string_view name,
                               std::int64_t perPage, std::int64_t maxPages, std::size_t maxRecords,
                               std::vector<Record>& out) const;
  // A request with a JSON body and the general envelope's checks; the
  // body of the answer.
  core::Result<std::string> write(std::string_view method, std::string_view path, const boost::json::value* body) const;

  friend core::Result<API> openAPI(core::CancelToken cancel, std::shared_ptr<Client> client,
                                   const Settings& settings);
  API() = default;
  core::CancelToken cancel_;
  std::shared_ptr<Client> client_;
  Settings settings_;
  std::string token_;
  const ProbeSeam* probeSeam_ = nullptr;
  core::WriteWatch* writes_ = nullptr;
  RequestBudget* budget_ = nullptr;
  mutable RequestBudget::Reservation reservation_;
  Reads* reads_ = nullptr;
  bool readCache_ = false;
  // Set while the call re-reads a record just before writing it: that read
  // joins no request already under way and uses no cache.
  mutable bool fresh_ = false;
  mutable std::optional<std::int64_t> cachedAge_;
  mutable std::string tokenKey_;  // the token's digest, made on first use
  const std::string& tokenKey() const;
  friend class FreshReads;
  // The end of the call: no request is sent after it, and each gets at
  // most what is left of it (and at most the client's 10 seconds).
  std::chrono::steady_clock::time_point deadline_{};
};

// While it lives, the API's reads see the API as it is now: they join no
// request already under way and use no cache. For the re-read just before
// a write.
class FreshReads {
 public:
  explicit FreshReads(const API& api) : api_(api) { api_.fresh_ = true; }
  ~FreshReads() { api_.fresh_ = false; }
  FreshReads(const FreshReads&) = delete;
  FreshReads& operator=(const FreshReads&) = delete;

 private:
  const API& api_;
};

// The call's deadline passed: "cloudflare: call deadline of %d s passed".
extern const core::ErrorKind kCallDeadline;
// The call's write watch refused its first write; the text is the watch's.
extern const core::ErrorKind kWriteStopped;

// An API for one tool call: "cloudflare api_base and token_file are
// required" when either setting is empty, else readToken's errors.
core::Result<API> openAPI(core::CancelToken cancel, std::shared_ptr<Client> client, const Settings& settings);

// The common course of a writing tool once its own checks have passed:
// opens an API for the call (its errors returned as they are), runs
// op(API&) -> core::Result<T>, passes op's error through publicErr with the
// call's token, and wipes the token whatever op returned.
template <typename Op>
auto runOnOpenedAPI(core::CancelToken cancel, std::shared_ptr<Client> client, const Settings& settings, Op&& op)
    -> decltype(op(std::declval<API&>())) {
  auto api = openAPI(std::move(cancel), std::move(client), settings);
  if (!api) return core::fail(api.error());
  auto result = publicErr(op(*api), api->token());
  api->wipe();
  return result;
}

}  // namespace zonewarden::dns
