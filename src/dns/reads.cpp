#include "dns/reads.hpp"

#include "core/format.hpp"

namespace zonewarden::dns {

namespace {

constexpr std::int64_t kMaxCacheSeconds = 86400;

// Failures that belong to the call that sent the request, not to its
// answer: whoever waited on it asks again.
bool ownFailure(const core::Error& e) { return e.is(ErrCancelled) || e.is(ErrTimedOut); }

std::size_t sizeOf(const HttpResponse& r) { return r.body.size() + r.rateLimit.size() + r.rateLimitPolicy.size() + 64; }

}  // namespace

core::Status checkReads(const ReadSettings& r) {
  for (auto [key, v] : {std::pair{"zone_cache_seconds", r.zoneCacheSeconds}, {"read_cache_seconds", r.readCacheSeconds}}) {
    if (v < 0 || v > kMaxCacheSeconds) {
      return core::fail(fmt::format("cloudflare.{} must be from 0 to {}", key, kMaxCacheSeconds));
    }
  }
  return {};
}

Reads::Reads(ReadSettings settings, std::function<Clock::time_point()> now)
    : settings_(settings), now_(std::move(now)) {}

std::uint64_t& Reads::generation(std::string_view zone) {
  return generations_[std::hash<std::string_view>{}(zone) % generations_.size()];
}

core::Result<HttpResponse> Reads::get(const std::string& key, std::string_view zone, bool join,
                                      const core::CancelToken& cancel, std::chrono::steady_clock::time_point deadline,
                                      const Fetch& fetch, bool store) {
  std::unique_lock lock(mu_);
  for (;;) {
    const std::uint64_t gen = generation(zone);
    std::string fkey = key;
    fkey += '\0';
    fkey += std::to_string(gen);
    auto it = flights_.find(fkey);
    if (join && it != flights_.end()) {
      std::shared_ptr<Flight> f = it->second;
      // A cancellation wakes the waiters. Registered without the lock: a
      // token that has already fired runs the callback here and now; and
      // reset without it, since the callback takes it.
      lock.unlock();
      auto wake = cancel.onCancel([this] {
        std::lock_guard l(mu_);
        changed_.notify_all();
      });
      lock.lock();
      ++waiting_;
      changed_.notify_all();
      changed_.wait_until(lock, deadline, [&] { return f->done || cancel.cancelled(); });
      --waiting_;
      const bool done = f->done;
      lock.unlock();
      wake.reset();
      if (!done) {
        if (cancel.cancelled()) return core::fail(core::Error(ErrCancelled, "request cancelled"));
        return core::fail(core::Error(ErrTimedOut, "no answer within the call's time"));
      }
      // Only this thread reads the result from here on, and the flight is
      // done: nobody writes it any more.
      if (f->result->has_value() || !ownFailure(f->result->error())) {
        shared_.fetch_add(1, std::memory_order_relaxed);
        return *f->result;
      }
      lock.lock();
      continue;
    }
    // Without join this flight takes the place of one under way: later
    // readers join the fresher one.
    auto f = std::make_shared<Flight>();
    flights_[fkey] = f;
    lock.unlock();
    auto r = fetch();
    lock.lock();
    f->result = r;
    f->done = true;
    if (auto i = flights_.find(fkey); i != flights_.end() && i->second == f) flights_.erase(i);
    if (store && r && r->status == 200 && settings_.readCacheSeconds > 0 && generation(zone) == gen &&
        sizeOf(*r) <= kMaxCachedBytes) {
      if (auto old = cachedByKey_.find(key); old != cachedByKey_.end()) dropCached(old->second);
      while (!cached_.empty() && cachedBytes_ + sizeOf(*r) > kMaxCachedBytes) dropCached(cached_.begin());
      cached_.push_back(Cached{key, std::string(zone), now_(), *r});
      cachedByKey_[key] = std::prev(cached_.end());
      cachedBytes_ += sizeOf(*r);
    }
    changed_.notify_all();
    return r;
  }
}

void Reads::dropCached(std::list<Cached>::iterator it) {
  cachedBytes_ -= sizeOf(it->response);
  cachedByKey_.erase(it->key);
  cached_.erase(it);
}

std::optional<std::pair<HttpResponse, std::int64_t>> Reads::cached(const std::string& key) {
  if (settings_.readCacheSeconds <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = cachedByKey_.find(key);
  if (it == cachedByKey_.end()) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_() - it->second->at).count();
  // An answer exactly read_cache_seconds old still serves; one a moment
  // older does not.
  if (now_() - it->second->at > std::chrono::seconds(settings_.readCacheSeconds)) {
    dropCached(it->second);
    return std::nullopt;
  }
  readHits_.fetch_add(1, std::memory_order_relaxed);
  return std::pair{it->second->response, std::max<std::int64_t>(0, age)};
}

void Reads::wrote(std::string_view zone) {
  std::lock_guard lock(mu_);
  ++generation(zone);
  for (auto it = cached_.begin(); it != cached_.end();) {
    auto next = std::next(it);
    if (it->zone == zone) dropCached(it);
    it = next;
  }
}

namespace {

std::string zoneKey(std::string_view tokenKey, std::string_view name) {
  std::string k(tokenKey);
  k += '\0';
  k += name;
  return k;
}

}  // namespace

void Reads::eraseZone(std::list<ZoneEntry>::iterator it) {
  zonesByKey_.erase(it->key);
  zones_.erase(it);
}

std::optional<std::string> Reads::zoneID(std::string_view tokenKey, std::string_view name) {
  if (settings_.zoneCacheSeconds <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = zonesByKey_.find(zoneKey(tokenKey, name));
  if (it == zonesByKey_.end()) return std::nullopt;
  if (now_() - it->second->at > std::chrono::seconds(settings_.zoneCacheSeconds)) {
    eraseZone(it->second);
    return std::nullopt;
  }
  zoneHits_.fetch_add(1, std::memory_order_relaxed);
  return it->second->id;
}

void Reads::putZone(std::string_view tokenKey, std::string_view name, std::string_view id) {
  if (settings_.zoneCacheSeconds <= 0) return;
  std::lock_guard lock(mu_);
  std::string key = zoneKey(tokenKey, name);
  if (auto old = zonesByKey_.find(key); old != zonesByKey_.end()) eraseZone(old->second);
  // Entries expire in the order they came: the oldest goes first.
  while (zones_.size() >= kMaxZones) eraseZone(zones_.begin());
  zones_.push_back(ZoneEntry{key, std::string(id), now_()});
  zonesByKey_[std::move(key)] = std::prev(zones_.end());
}

void Reads::dropZone(std::string_view id) {
  std::lock_guard lock(mu_);
  for (auto it = zones_.begin(); it != zones_.end();) {
    auto next = std::next(it);
    if (it->id == id) eraseZone(it);
    it = next;
  }
}

bool Reads::waitForWaiters(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
}

ReadStats Reads::stats() const {
  return {shared_.load(std::memory_order_relaxed), zoneHits_.load(std::memory_order_relaxed),
          readHits_.load(std::memory_order_relaxed)};
}

}  // namespace zonewarden::dns
