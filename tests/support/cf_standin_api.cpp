// The stand-in's API logic: routes, the bearer check, the data, the faults.
#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/utf8.hpp"
#include "support/cf_standin_impl.hpp"

namespace zonewarden::test {

namespace bj = boost::json;

namespace {

using core::toLowerASCII;

std::string canon(std::string_view s) {
  std::string out = toLowerASCII(s);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    std::string_view part = q.substr(0, q.find('&'));
    q.remove_prefix(std::min(q.size(), part.size() + 1));
    std::size_t eq = part.find('=');
    out[percentDecode(part.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1), true);
  }
  return out;
}

// Path segments after the base path, each percent-decoded once.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    std::string_view seg = path.substr(0, path.find('/'));
    out.push_back(percentDecode(seg, false));
    path.remove_prefix(seg.size());
  }
  return out;
}

bj::value recordJSON(const CfZone& z, const CfRecord& r) {
  return bj::object{{"id", r.id},
                    {"zone_id", z.id},
                    {"zone_name", z.name},
                    {"name", r.name},
                    {"type", r.type},
                    {"content", r.content},
                    {"proxiable", true},
                    {"proxied", r.proxied},
                    {"ttl", r.ttl},
                    {"locked", false},
                    {"created_on", "2024-01-01T00:00:00Z"}};
}

CfAnswer envelope(int status, bool success, bj::value result, bj::value info = nullptr) {
  bj::object o{{"success", success}, {"errors", bj::array{}}, {"messages", bj::array{}}, {"result", std::move(result)}};
  if (!info.is_null()) o["result_info"] = std::move(info);
  return {status, bj::serialize(o), ""};
}

CfAnswer failure(int status, int code, std::string_view message) {
  bj::object o{{"success", false},
               {"errors", bj::array{bj::object{{"code", code}, {"message", message}}}},
               {"messages", bj::array{}},
               {"result", nullptr}};
  return {status, bj::serialize(o), ""};
}

std::int64_t intOr(const std::map<std::string, std::string>& q, const std::string& key, std::int64_t dflt) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return dflt;
  try {
    return std::stoll(it->second);
  } catch (...) {
    return dflt;
  }
}

// Fields of a write body; false when it is not an object of the right types.
bool applyBody(const std::string& body, CfRecord& r, bool requireAll) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.as_object();
  int have = 0;
  for (const auto& [k, val] : o) {
    if (k == "type" && val.is_string()) r.type = val.as_string(), ++have;
    else if (k == "name" && val.is_string()) r.name = val.as_string(), ++have;
    else if (k == "content" && val.is_string()) r.content = val.as_string(), ++have;
    else if (k == "proxied" && val.is_bool()) r.proxied = val.as_bool(), ++have;
    else if (k == "ttl" && val.is_int64()) r.ttl = val.as_int64(), ++have;
    else return false;
  }
  return !requireAll || have == 5;
}

}  // namespace

std::string CfStandin::Impl::newID() {
  char buf[33];
  const unsigned long long n = nextID++;
  std::snprintf(buf, sizeof buf, "%016llx%016llx", n * 0x9e3779b97f4a7c15ULL, n * 0xc2b2ae3d27d4eb4fULL);
  return buf;
}

std::chrono::milliseconds CfStandin::Impl::arrive(const CfRequest& req) {
  std::lock_guard lock(mu);
  // A long benchmark run keeps only the recent part of the log.
  if (seen.size() >= 4096) seen.erase(seen.begin(), seen.begin() + 2048);
  seen.push_back({req.method, req.target, req.body, req.authorization == "Bearer " + options.token});
  ++stats.inFlight;
  changed.notify_all();
  return faults.delay;
}

void CfStandin::Impl::abandon() {
  std::lock_guard lock(mu);
  --stats.inFlight;
  ++stats.abandoned;
  ++stats.requests;
  changed.notify_all();
}

void CfStandin::Impl::count(std::uint64_t CfStats::*counter) {
  std::lock_guard lock(mu);
  ++(stats.*counter);
  changed.notify_all();
}

std::string CfStandin::Impl::statsJSON() const {
  std::lock_guard lock(mu);
  return bj::serialize(bj::object{{"requests", stats.requests},
                                  {"connections", stats.connections},
                                  {"handshakes", stats.handshakes},
                                  {"resumed", stats.resumed},
                                  {"abandoned", stats.abandoned},
                                  {"inFlight", stats.inFlight}});
}

CfAnswer CfStandin::Impl::answer(const CfRequest& req) {
  std::unique_lock lock(mu);
  --stats.inFlight;
  ++stats.requests;
  changed.notify_all();
  const CfFaults f = faults;
  if (!f.redirect.empty()) return {302, "", f.redirect};

  auto route = [&]() -> CfAnswer {
    if (req.authorization != "Bearer " + options.token) return failure(403, 9109, "Invalid access token");
    std::string_view target = req.target;
    std::string_view path = target.substr(0, target.find('?'));
    const auto query = parseQuery(path.size() < target.size() ? target.substr(path.size() + 1) : "");
    if (!path.starts_with(options.basePath)) return failure(404, 7000, "No route for that URI");
    const auto seg = segments(path.substr(options.basePath.size()));
    if (seg.empty() || seg[0] != "zones") return failure(404, 7000, "No route for that URI");

    if (seg.size() == 1 && req.method == "GET") {
      const std::int64_t perPage = std::clamp<std::int64_t>(intOr(query, "per_page", 20), 1, 50);
      const std::int64_t page = std::max<std::int64_t>(intOr(query, "page", 1), 1);
      bj::array list;
      const auto total = static_cast<std::int64_t>(zones.size());
      for (std::int64_t i = (page - 1) * perPage; i < total && i < page * perPage; ++i) {
        list.push_back(bj::object{{"id", zones[i].id}, {"name", zones[i].name}, {"status", "active"}});
      }
      bj::object info{{"page", page}, {"per_page", perPage}, {"count", list.size()}, {"total_count", total}};
      if (!f.noPageCount) info["total_pages"] = (total + perPage - 1) / perPage;
      return envelope(200, true, std::move(list), std::move(info));
    }

    CfZone* zone = nullptr;
    for (auto& z : zones) {
      if (seg.size() >= 2 && z.id == seg[1]) zone = &z;
    }
    if (zone == nullptr || seg.size() < 3 || seg[2] != "dns_records") return failure(404, 7003, "Could not route");

    if (seg.size() == 3 && req.method == "GET") {
      const auto type = query.count("type") ? query.at("type") : "";
      const auto name = query.count("name") ? query.at("name") : "";
      const std::int64_t perPage = std::max<std::int64_t>(intOr(query, "per_page", 100), 1);
      bj::array list;
      std::int64_t matched = 0;
      for (const auto& r : zone->records) {
        if (!type.empty() && toLowerASCII(r.type) != toLowerASCII(type)) continue;
        if (!name.empty() && canon(r.name) != canon(name)) continue;
        if (++matched <= perPage) list.push_back(recordJSON(*zone, r));
      }
      bj::object info{{"page", 1},
                      {"per_page", perPage},
                      {"count", list.size()},
                      {"total_count", matched},
                      {"total_pages", (matched + perPage - 1) / perPage}};
      auto a = envelope(200, true, std::move(list), std::move(info));
      if (afterList && afterListSkip > 0) {
        --afterListSkip;
      } else if (afterList) {
        auto fn = std::move(afterList);
        afterList = nullptr;
        fn(zones);
      }
      return a;
    }
    const bool json = req.contentType == "application/json";
    if (seg.size() == 3 && req.method == "POST") {
      CfRecord r;
      if (!json || !applyBody(req.body, r, true)) return failure(400, 9000, "Invalid request body");
      r.id = newID();
      zone->records.push_back(r);
      return envelope(200, true, recordJSON(*zone, r));
    }
    if (seg.size() == 4 && req.method == "PATCH") {
      for (auto& r : zone->records) {
        if (r.id != seg[3]) continue;
        CfRecord next = r;
        if (!json || !applyBody(req.body, next, false)) return failure(400, 9000, "Invalid request body");
        r = next;
        return envelope(200, true, recordJSON(*zone, r));
      }
      return failure(404, 81044, "Record does not exist.");
    }
    return failure(405, 10000, "Method not allowed");
  };

  CfAnswer a = route();
  if (f.status != 0) a.status = f.status;
  if (f.unsuccessful || f.malformedResult || f.nullResult) {
    boost::system::error_code ec;
    bj::value v = bj::parse(a.body, ec);
    if (!ec && v.is_object()) {
      if (f.unsuccessful) v.as_object()["success"] = false;
      if (f.malformedResult || f.nullResult) {
        v.as_object()["result"] = f.nullResult ? bj::value(nullptr) : bj::value("not a list");
      }
      a.body = bj::serialize(v);
    }
  }
  a.cut = f.cutBody;
  if (f.malformedBody) a.body = "{\"success\": true, \"result\": [";
  // White space after the opening brace keeps the JSON valid at any size.
  if (f.bodyBytes > a.body.size() && !a.body.empty()) a.body.insert(1, f.bodyBytes - a.body.size(), ' ');
  // The gate holds a record list that has been made, so that what each
  // caller sees was listed before any of them could act on it.
  if (gateLeft > 0 && req.method == "GET" && req.target.find("/dns_records") != std::string::npos) {
    --gateLeft;
    const std::uint64_t round = gateRound;
    if (++gateArrived == gateSize) {
      ++gateRound;
      changed.notify_all();
    } else {
      changed.wait(lock, [&] { return gateRound != round; });
    }
  }
  return a;
}

}  // namespace zonewarden::test
