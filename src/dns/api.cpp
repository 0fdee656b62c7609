// The API of one call: opening it with its token, and every request sent
// under the call's deadline, request budget, write watch and shared reads,
// with the answer's checks (send, doRequest).
#include "dns/api.hpp"

#include <algorithm>
#include <cstdint>

#include "core/crypto.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "dns/errors.hpp"
#include "dns/token.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;
using core::Status;

const core::ErrorKind kCallDeadline{"cloudflare call deadline passed"};
const core::ErrorKind kWriteStopped{"write stopped before it was sent"};

namespace {

// The zone identifier in a URL under ".../zones/{id}/...", or "".
std::string zoneOfURL(std::string_view url) {
  url = url.substr(0, url.find('?'));
  const auto at = url.rfind("/zones/");
  if (at == std::string_view::npos) return "";
  std::string_view rest = url.substr(at + 7);
  return std::string(rest.substr(0, rest.find('/')));
}

// Whether the answer's "errors" carry one of the codes.
bool hasErrorCode(std::string_view body, std::initializer_list<std::int64_t> codes) {
  if (body.find("\"errors\"") == std::string_view::npos) return false;
  auto v = core::json::parse(body);
  if (!v || !v->is_object()) return false;
  const auto* errors = v->as_object().if_contains("errors");
  if (errors == nullptr || !errors->is_array()) return false;
  for (const auto& e : errors->as_array()) {
    const auto* code = e.is_object() ? e.as_object().if_contains("code") : nullptr;
    if (code == nullptr || !code->is_int64()) continue;
    for (auto c : codes) {
      if (code->as_int64() == c) return true;
    }
  }
  return false;
}

}  // namespace

API::API(API&& o) noexcept
    : cancel_(std::move(o.cancel_)), client_(std::move(o.client_)), settings_(std::move(o.settings_)),
      token_(std::move(o.token_)), probeSeam_(o.probeSeam_), budget_(o.budget_),
      reservation_(std::move(o.reservation_)), reads_(o.reads_), readCache_(o.readCache_),
      cachedAge_(o.cachedAge_), tokenKey_(std::move(o.tokenKey_)), deadline_(o.deadline_) {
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
    budget_ = o.budget_;
    reservation_ = std::move(o.reservation_);
    reads_ = o.reads_;
    readCache_ = o.readCache_;
    cachedAge_ = o.cachedAge_;
    tokenKey_ = std::move(o.tokenKey_);
    deadline_ = o.deadline_;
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
  a.deadline_ = std::chrono::steady_clock::now() + a.client_->options().callDeadline;
  return a;
}

Status API::useBudget(RequestBudget* budget, std::string_view agent, std::int64_t n) {
  if (budget == nullptr) return {};
  auto r = budget->reserve(agent, n);
  if (!r) return fail(r.error());
  budget_ = budget;
  reservation_ = std::move(*r);
  return {};
}

void API::markAge(bj::value& answer) const {
  if (cachedAge_ && answer.is_object()) answer.as_object()["age_s"] = *cachedAge_;
}

const std::string& API::tokenKey() const {
  if (tokenKey_.empty()) tokenKey_ = core::crypto::hex(core::crypto::sha256(token_));
  return tokenKey_;
}

Result<HttpResponse> API::send(std::string_view method, std::string_view url,
                               std::optional<std::string_view> body) const {
  auto passed = [&] {
    const auto secs = std::chrono::ceil<std::chrono::seconds>(client_->options().callDeadline).count();
    return core::Error(kCallDeadline, fmt::format("cloudflare: call deadline of {} s passed", secs));
  };
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return fail(passed());
  const bool read = method == "GET" && !body;
  const std::string zone = reads_ != nullptr ? zoneOfURL(url) : "";
  std::string key;
  if (reads_ != nullptr && read) {
    key = tokenKey() + '\n' + std::string(url);
    if (readCache_ && !fresh_) {
      if (auto hit = reads_->cached(key)) {
        cachedAge_ = std::max(cachedAge_.value_or(0), hit->second);
        return std::move(hit->first);
      }
    }
  }
  if (auto ok = reservation_.take(); !ok) return fail(ok.error());
  const bool writes = writes_ != nullptr && method != "GET";
  if (writes) {
    if (auto ok = writes_->beforeWrite(); !ok) return fail(core::Error(kWriteStopped, ok.error().message()));
  }
  // A limit cut short by the call's deadline that runs out is the deadline
  // passing, even when curl's timer fires a hair before our clock says so.
  const bool cut = left < client_->options().timeout;
  auto fetch = [&]() -> Result<HttpResponse> {
    // From here the far side may act on it, whatever the answer.
    if (writes) writes_->markSent();
    auto resp = client_->send(HttpRequest{method, url, token_, body, cancel_, left});
    // An answer that echoes the token loses it before anything reads the
    // body: reasons are cut to a length later, and a cut token would no
    // longer be found by publicErr.
    if (resp) redact(resp->body, token_);
    if (resp && budget_ != nullptr) {
      budget_->answered({resp->status, resp->retryAfter, resp->rateLimitRemaining, resp->rateLimitReset,
                         resp->rateLimit, resp->rateLimitPolicy});
    }
    return resp;
  };
  Result<HttpResponse> resp;
  if (reads_ == nullptr) {
    resp = fetch();
  } else if (read) {
    resp = reads_->get(key, zone, !fresh_, cancel_, deadline_, fetch, readCache_);
  } else {
    // Before, so that no read that starts during the write is kept; after,
    // so that no read from before it is shared with one that starts later.
    if (!zone.empty()) reads_->wrote(zone);
    resp = fetch();
    if (!zone.empty()) reads_->wrote(zone);
  }
  if (!resp && (std::chrono::steady_clock::now() >= deadline_ || (cut && resp.error().is(ErrTimedOut)))) {
    return fail(passed());
  }
  if (resp && !zone.empty() && resp->status != 200 &&
      (resp->status == 404 || hasErrorCode(resp->body, {7000, 7003}))) {
    reads_->dropZone(zone);
  }
  return resp;
}

Result<std::string> API::doRequest(std::string_view method, const std::string& url, const bj::value* body) const {
  std::string json;
  if (body != nullptr) json = core::json::write(*body);
  auto resp = send(method, url, body != nullptr ? std::optional<std::string_view>(json) : std::nullopt);
  if (!resp) {
    if (resp.error().is(kBudgetSpent) || resp.error().is(kCallDeadline) || resp.error().is(kWriteStopped)) {
      return fail(resp.error());
    }
    if (resp.error().is(ErrBodyRead)) return fail("cloudflare: response read failed");
    return fail(core::errorf("cloudflare: {}", resp.error()));
  }
  if (resp->status != 200) return fail(fmt::format("cloudflare: HTTP {}", resp->status) + apiReasons(resp->body));
  return std::move(resp->body);
}

Result<std::string> API::write(std::string_view method, std::string_view path, const bj::value* body) const {
  auto url = endpoint(settings_.APIBase, path);
  if (!url) return fail(url.error());
  return doRequest(method, *url, body);
}

}  // namespace zonewarden::dns
