#include "dns/request_budget.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace zonewarden::dns {

const core::ErrorKind kBudgetSpent{"cloudflare request budget spent"};

namespace {

constexpr std::chrono::seconds kDefaultWait{300};

std::int64_t secondsUp(RequestBudget::Clock::duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::max<std::int64_t>(1, s);
}

core::Error spent(std::string message) { return core::Error(kBudgetSpent, std::move(message)); }

bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::chrono::seconds capWait(std::chrono::seconds wait) {
  return std::clamp(wait, std::chrono::seconds(0), kMaxAPIWait);
}

namespace {

// The items of a structured-field list: `"name";k=v;k=v, ...`; each item's
// parameters by key, integers only (others left out).
std::vector<std::map<std::string, std::int64_t, std::less<>>> listItems(std::string_view header) {
  std::vector<std::map<std::string, std::int64_t, std::less<>>> items;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    auto& params = items.emplace_back();
    while (!item.empty()) {
      const auto semi = item.find(';');
      const std::string_view part = core::trimSpace(item.substr(0, semi));
      item.remove_prefix(semi == std::string_view::npos ? item.size() : semi + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view value = core::trimSpace(part.substr(eq + 1));
      if (allDigits(value)) params[std::string(core::trimSpace(part.substr(0, eq)))] = std::stoll(std::string(value));
    }
  }
  return items;
}

}  // namespace

std::optional<RateLimitLeft> parseRateLimit(std::string_view header) {
  std::optional<RateLimitLeft> out;
  for (const auto& p : listItems(header)) {
    auto r = p.find("r");
    if (r == p.end()) continue;
    auto t = p.find("t");
    if (!out || r->second < out->r) out = RateLimitLeft{r->second, t == p.end() ? 0 : t->second};
  }
  return out;
}

std::optional<RateLimitPolicy> parseRateLimitPolicy(std::string_view header) {
  std::optional<RateLimitPolicy> out;
  for (const auto& p : listItems(header)) {
    auto q = p.find("q");
    auto w = p.find("w");
    if (q == p.end() || w == p.end() || w->second <= 0) continue;
    // q/w below out's q/w, without division.
    if (!out || q->second * out->w < out->q * w->second) out = RateLimitPolicy{q->second, w->second};
  }
  return out;
}

core::Status checkBudget(const BudgetSettings& b) {
  if (b.requests < 1) return core::fail("cloudflare.budget.requests must be at least 1");
  if (b.seconds < 1) return core::fail("cloudflare.budget.seconds must be at least 1");
  if (!(b.agentShare > 0 && b.agentShare <= 1)) {
    return core::fail("cloudflare.budget.agent_share must be above 0 and at most 1");
  }
  constexpr std::int64_t most = kLargestReservation;
  if (b.requests < most) {
    return core::fail(
        fmt::format("cloudflare.budget.requests is {}, too small for the largest call a tool makes ({} "
                    "requests) -- set it to at least {}",
                    b.requests, most, most));
  }
  if (b.agentShare < 1 &&
      static_cast<std::int64_t>(std::floor(static_cast<double>(b.requests) * b.agentShare)) < most) {
    // The smallest share, in thousandths, that leaves an agent the call;
    // and the smallest window that does with this share.
    double share = std::ceil(static_cast<double>(most) * 1000 / static_cast<double>(b.requests)) / 1000;
    std::int64_t requests = static_cast<std::int64_t>(std::ceil(static_cast<double>(most) / b.agentShare));
    while (static_cast<std::int64_t>(std::floor(static_cast<double>(requests) * b.agentShare)) < most) ++requests;
    return core::fail(
        fmt::format("cloudflare.budget.agent_share {} leaves an agent {} of {} requests, too small for "
                    "the largest call a tool makes ({} requests) -- set agent_share to at least {}, or "
                    "requests to at least {}",
                    b.agentShare, static_cast<std::int64_t>(std::floor(static_cast<double>(b.requests) * b.agentShare)),
                    b.requests, most, std::min(share, 1.0), requests));
  }
  return {};
}

namespace {

bool digitsOnly(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Seconds from a count of seconds or an HTTP date in any of its three forms
// (from now; a date past counts as no wait); nullopt when the text is
// neither. A count or a date too far off for the clock is kMaxAPIWait and
// more.
std::optional<std::int64_t> secondsOf(std::string_view text) {
  if (digitsOnly(text)) {
    // More digits than the cap has are more than the cap.
    if (text.size() > 9) return std::numeric_limits<std::int64_t>::max();
    return std::stoll(std::string(text));
  }
  if (text.empty()) return std::nullopt;
  // libcurl's date reader keeps no state between calls; -1 is its failure
  // (the one second before 1970 it reads as 0).
  const std::string copy(text);
  const std::time_t at = curl_getdate(copy.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const std::time_t now = std::time(nullptr);
  return at > now ? static_cast<std::int64_t>(at - now) : 0;
}

}  // namespace

std::chrono::seconds waitOf(std::string_view retryAfter, std::string_view reset) {
  std::optional<std::int64_t> asked = secondsOf(retryAfter);
  if (!asked) asked = secondsOf(reset);
  if (!asked) return kDefaultWait;
  if (*asked > kMaxAPIWait.count()) {
    core::logf("cloudflare: the API asked to wait longer than {} s (Retry-After {}, reset {}); waiting {} s, the cap",
               kMaxAPIWait.count(), core::quoted(retryAfter.substr(0, 64)), core::quoted(reset.substr(0, 64)),
               kMaxAPIWait.count());
    return kMaxAPIWait;
  }
  return std::chrono::seconds(*asked);
}

RequestBudget::RequestBudget(BudgetSettings settings, std::function<Clock::time_point()> now)
    : settings_(settings),
      agentLimit_(static_cast<std::int64_t>(std::floor(static_cast<double>(settings.requests) * settings.agentShare))),
      now_(std::move(now)) {
  agentLimit_ = std::max<std::int64_t>(1, agentLimit_);
}

// --- Reservation ---------------------------------------------------------------

RequestBudget::Reservation::Reservation(Reservation&& o) noexcept
    : owner_(o.owner_), agent_(std::move(o.agent_)), entry_(o.entry_), left_(o.left_) {
  o.owner_ = nullptr;
  o.left_ = 0;
}

RequestBudget::Reservation& RequestBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    if (owner_ != nullptr && left_ > 0) owner_->giveBack(entry_, left_);
    owner_ = o.owner_;
    agent_ = std::move(o.agent_);
    entry_ = o.entry_;
    left_ = o.left_;
    o.owner_ = nullptr;
    o.left_ = 0;
  }
  return *this;
}

RequestBudget::Reservation::~Reservation() {
  if (owner_ != nullptr && left_ > 0) owner_->giveBack(entry_, left_);
}

core::Status RequestBudget::Reservation::take() {
  if (owner_ == nullptr) return {};
  if (left_ > 0) {
    --left_;
    return {};
  }
  // More than the call reserved (a list of several pages): one at a time.
  auto more = owner_->reserve(agent_, 1);
  if (!more) return core::fail(more.error());
  more->left_ = 0;
  return {};
}

// --- Budget --------------------------------------------------------------------

void RequestBudget::prune(Clock::time_point now) {
  const auto keep = std::max(std::chrono::seconds(settings_.seconds), std::chrono::seconds(policy_.w));
  while (!window_.empty() && window_.front().at <= now - keep) window_.pop_front();
}

std::int64_t RequestBudget::usedIn(std::chrono::seconds period, Clock::time_point now, std::string_view agent) const {
  std::int64_t n = 0;
  for (auto it = window_.rbegin(); it != window_.rend() && it->at > now - period; ++it) {
    if (agent.empty() || it->agent == agent) n += it->n;
  }
  return n;
}

core::Status RequestBudget::admit(std::string_view agent, std::int64_t n, Clock::time_point now, Cause& cause) {
  if (heldUntil_ > now) {
    cause = kAPI;
    return core::fail(spent(fmt::format(core::limits::kApiWaitRefused, secondsUp(heldUntil_ - now))));
  }
  // When enough of the last `secs` frees up for n more of what `mine`
  // counts, below `limit`.
  auto retryIn = [&](std::int64_t limit, std::int64_t secs, std::string_view who) {
    const auto period = std::chrono::seconds(secs);
    const std::int64_t have = usedIn(period, now, who);
    if (n > limit) return secs;
    std::int64_t freed = 0;
    for (const auto& e : window_) {
      if (e.at <= now - period || (!who.empty() && e.agent != who)) continue;
      freed += e.n;
      if (have - freed + n <= limit) return secondsUp(e.at + period - now);
    }
    return secs;
  };
  if (settings_.agentShare < 1 && usedIn(std::chrono::seconds(settings_.seconds), now, agent) + n > agentLimit_) {
    cause = kAgent;
    const auto wait = retryIn(agentLimit_, settings_.seconds, agent);
    return core::fail(spent(
        fmt::format(core::limits::kApiAgentShareRefused, agentLimit_, settings_.requests, settings_.seconds, wait)));
  }
  // The settings' window, and the API's stricter policy when it sent one.
  for (auto [limit, secs] : {std::pair{settings_.requests, settings_.seconds}, std::pair{policy_.q, policy_.w}}) {
    if (secs <= 0 || usedIn(std::chrono::seconds(secs), now) + n <= limit) continue;
    cause = kWindow;
    refusedBy_ = {limit, secs};
    return core::fail(spent(fmt::format(core::limits::kApiRequestsRefused, retryIn(limit, secs, {}))));
  }
  return {};
}

core::Result<RequestBudget::Reservation> RequestBudget::reserve(std::string_view agent, std::int64_t n) {
  std::lock_guard lock(mu_);
  // A call larger than the window itself (a big change set) would be told
  // to retry in a while that never comes: say so at once.
  const std::int64_t most = settings_.agentShare < 1 ? std::min(agentLimit_, settings_.requests) : settings_.requests;
  if (n > most) {
    if (refusals_ != nullptr) refusals_->counted(core::Limit::apiRequests);
    return core::fail(spent(fmt::format(core::limits::kApiCallTooLarge, n, most, settings_.seconds)));
  }
  const auto now = now_();
  prune(now);
  Cause cause = kNone;
  if (auto ok = admit(agent, n, now, cause); !ok) {
    noteRefusal(cause, agent);
    return core::fail(std::move(ok.error()));
  }
  noteAdmitted(agent);
  Reservation r;
  r.owner_ = this;
  r.agent_ = std::string(agent);
  r.entry_ = nextID_++;
  r.left_ = n;
  window_.push_back({r.entry_, now, r.agent_, n});
  return r;
}

void RequestBudget::giveBack(std::uint64_t entry, std::int64_t n) {
  std::lock_guard lock(mu_);
  for (auto it = window_.rbegin(); it != window_.rend(); ++it) {
    if (it->id != entry) continue;
    it->n -= n;
    return;
  }
}

void RequestBudget::holdFor(std::chrono::seconds wait) {
  std::lock_guard lock(mu_);
  wait = capWait(wait);
  const auto until = now_() + wait;
  if (until <= heldUntil_) return;
  if (heldUntil_ <= now_())
    core::logf("cloudflare: the API asks to wait {} s; no DNS call contacts it until then", wait.count());
  heldUntil_ = until;
}

void RequestBudget::noteRefusal(Cause cause, std::string_view agent) {
  if (refusals_ != nullptr) {
    refusals_->counted(cause == kAgent ? core::Limit::apiAgentShare
                       : cause == kAPI ? core::Limit::apiWait
                                       : core::Limit::apiRequests);
  }
  if (cause == kAgent) {
    ++counts_.refusedAgent;
    auto [it, first] = refusingAgents_.emplace(std::string(agent), 0);
    if (first) {
      core::logf("cloudflare: agent {} has spent its share ({} of {} requests per {} s); refusing its DNS calls", agent,
                 agentLimit_, settings_.requests, settings_.seconds);
    }
    ++it->second;
    return;
  }
  Refusing& r = cause == kAPI ? refusingAPI_ : refusingWindow_;
  ++(cause == kAPI ? counts_.refusedAPI : counts_.refusedBudget);
  // The API's wait was logged when it began.
  if (r.count++ == 0 && cause == kWindow) {
    core::logf("cloudflare: request budget spent ({} requests per {} s); refusing DNS calls", refusedBy_.q,
               refusedBy_.w);
  }
}

void RequestBudget::noteAdmitted(std::string_view agent) {
  if (refusingAPI_.count > 0) {
    core::logf("cloudflare: the API's wait is over; DNS calls go through again ({} refused meanwhile)",
               refusingAPI_.count);
    refusingAPI_.count = 0;
  }
  if (refusingWindow_.count > 0) {
    core::logf("cloudflare: request budget has room again ({} DNS calls refused meanwhile)", refusingWindow_.count);
    refusingWindow_.count = 0;
  }
  if (auto it = refusingAgents_.find(agent); it != refusingAgents_.end()) {
    core::logf("cloudflare: agent {} has room in its share again ({} of its calls refused meanwhile)", agent,
               it->second);
    refusingAgents_.erase(it);
  }
}

void RequestBudget::keepPolicy(const RateLimitPolicy& p) {
  // Stricter: fewer requests per second than the settings allow.
  const bool below = p.q * settings_.seconds < settings_.requests * p.w;
  policy_ = below ? p : RateLimitPolicy{};
  if (!below || (p.q == loggedPolicy_.q && p.w == loggedPolicy_.w)) return;
  loggedPolicy_ = p;
  core::logf(
      "cloudflare: the API's rate-limit policy (q={} per {} s) is below the configured budget; keeping within it", p.q,
      p.w);
}

void RequestBudget::answered(const RateHeaders& h) {
  const auto left = parseRateLimit(h.rateLimit);
  const auto policy = parseRateLimitPolicy(h.rateLimitPolicy);
  {
    std::lock_guard lock(mu_);
    if (policy) keepPolicy(*policy);
    if (left) {
      counts_.apiRemaining = left->r;
    } else if (allDigits(h.remaining)) {
      counts_.apiRemaining = std::stoll(std::string(h.remaining));
    }
  }
  if (h.status == 429 || (!left && h.remaining == "0")) {
    holdFor(waitOf(h.retryAfter, h.reset));
  } else if (left && left->r <= 0 && left->t > 0) {
    holdFor(std::chrono::seconds(left->t));
  }
}

BudgetStats RequestBudget::stats() const {
  std::lock_guard lock(mu_);
  BudgetStats s = counts_;
  const auto now = now_();
  s.used = usedIn(std::chrono::seconds(settings_.seconds), now);
  s.limit = settings_.requests;
  s.seconds = settings_.seconds;
  s.agentLimit = agentLimit_;
  s.blockedSeconds = heldUntil_ > now ? std::chrono::ceil<std::chrono::seconds>(heldUntil_ - now).count() : 0;
  return s;
}

}  // namespace zonewarden::dns
