#include "dns/record_lock.hpp"

#include "dns/names.hpp"

namespace zonewarden::dns {

RecordLocks::Held::~Held() {
  if (owner_ != nullptr) owner_->release(key_);
}

core::Result<RecordLocks::Held> RecordLocks::lock(std::string_view zoneID, std::string_view type,
                                                  std::string_view name, const core::CancelToken& cancel,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::string key(zoneID);
  key += '\0';
  key += canonType(type);
  key += '\0';
  key += canonHost(name);
  std::unique_lock lock(mu_);
  auto& slot = entries_[key];
  if (!slot) slot = std::make_unique<Entry>();
  // The entry stays while it has users, so it outlives any wait.
  Entry* e = slot.get();
  if (!e->held) {
    ++e->users;
    e->held = true;
    return Held(this, std::move(key));
  }
  if (e->waiters >= kMaxWaiters) return core::fail(std::string(kRecordBusy));
  ++e->users;
  ++e->waiters;
  // A cancellation wakes the waiters. Registered without the lock: a token
  // that has already fired runs the callback here and now.
  lock.unlock();
  auto wake = cancel.onCancel([this, e] {
    std::lock_guard l(mu_);
    e->freed.notify_all();
  });
  lock.lock();
  e->freed.wait_until(lock, deadline, [&] { return !e->held || cancel.cancelled(); });
  --e->waiters;
  if (!e->held && !cancel.cancelled()) {
    e->held = true;
    lock.unlock();
    return Held(this, std::move(key));
  }
  const bool cancelled = cancel.cancelled();
  // A waiter that gives up passes a wake-up it may have taken on.
  if (!e->held) e->freed.notify_one();
  if (--e->users == 0) entries_.erase(key);
  lock.unlock();
  wake.reset();
  if (cancelled) return core::fail("record lock: call cancelled");
  return core::fail(std::string(kRecordBusy));
}

void RecordLocks::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  it->second->held = false;
  it->second->freed.notify_one();
  if (--it->second->users == 0) entries_.erase(it);
}

std::size_t RecordLocks::waiting() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [k, e] : entries_) n += e->waiters;
  return n;
}

std::size_t RecordLocks::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

RecordLocks& RecordLocks::process() {
  static RecordLocks locks;
  return locks;
}

}  // namespace zonewarden::dns
