#include "dns/record_lock.hpp"

#include "dns/names.hpp"

namespace zonewarden::dns {

RecordLocks::Held::~Held() {
  if (owner_ != nullptr) owner_->release(key_);
}

RecordLocks::Held RecordLocks::lock(std::string_view zoneID, std::string_view type, std::string_view name) {
  std::string key(zoneID);
  key += '\0';
  key += canonType(type);
  key += '\0';
  key += canonHost(name);
  Entry* e = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    e = slot.get();
  }
  // The entry stays while it has users, so it outlives this wait.
  e->mu.lock();
  return Held(this, std::move(key));
}

void RecordLocks::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  it->second->mu.unlock();
  if (--it->second->users == 0) entries_.erase(it);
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
