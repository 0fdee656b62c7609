#include "core/descriptor_quota.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "core/limits.hpp"

namespace zonewarden::core {

const ErrorKind ErrNoDescriptors{"core.no_descriptors"};

namespace {

// Files the service opens or holds itself: listeners, the event loop, the
// audit trail and its directory, token files read one at a time, logs, and
// the DNS resolver's short-lived socket pairs. Ample for any of them.
constexpr std::size_t kReserve = limits::kDescriptorReserve;
// Outbound descriptors client connections never take: room for a few
// dozen transfers to the API at once, whatever the clients hold.
constexpr std::size_t kOutboundFloor = limits::kOutboundFloor;
// Client connections outbound ones never take: room for /healthz and a few
// hundred agents while every call waits on the API.
constexpr std::size_t kConnectionFloor = limits::kConnectionFloor;

}  // namespace

DescriptorQuota::DescriptorQuota(std::size_t limit, std::size_t reserve, std::size_t outboundFloor,
                                 std::size_t connectionFloor)
    : limit_(std::max<std::size_t>(limit, 2)),
      reserve_(std::min(reserve, limit_ - 1)),
      floor_(std::min(outboundFloor, limit_ - reserve_ - 1)),
      connectionFloor_(std::min(connectionFloor, limit_ - reserve_ - floor_)) {}

std::shared_ptr<DescriptorQuota> DescriptorQuota::forLimit(std::size_t limit) {
  // A small limit (a test, a tight ulimit) keeps the same proportions.
  const std::size_t reserve = std::min(kReserve, limit / 8);
  const std::size_t floor = std::min(kOutboundFloor, limit / 4);
  const std::size_t connectionFloor = std::min(kConnectionFloor, limit / 4);
  return std::make_shared<DescriptorQuota>(limit, reserve, floor, connectionFloor);
}

std::shared_ptr<DescriptorQuota> DescriptorQuota::process() {
  static const std::shared_ptr<DescriptorQuota> budget = [] {
    std::size_t limit = 1 << 20;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      limit = static_cast<std::size_t>(lim.rlim_cur);
    }
    return forLimit(limit);
  }();
  return budget;
}

bool DescriptorQuota::fitsLocked(std::size_t n, Use use) const {
  if (used_ + n > shared()) return false;
  return use != Use::Outbound || outbound_ + n <= outboundBound();
}

bool DescriptorQuota::takeLocked(std::size_t n, Use use) {
  if (!fitsLocked(n, use)) return false;
  used_ += n;
  if (use == Use::Outbound) outbound_ += n;
  return true;
}

bool DescriptorQuota::tryTake(std::size_t n, Use use) {
  {
    std::lock_guard lock(mu_);
    if (takeLocked(n, use)) return true;
  }
  if (reclaim() == 0) return false;
  std::lock_guard lock(mu_);
  return takeLocked(n, use);
}

Status DescriptorQuota::take(std::size_t n, const CancelToken& cancel, std::chrono::steady_clock::time_point deadline,
                             Use use) {
  if (tryTake(n, use)) return {};
  auto wake = cancel.onCancel([this] {
    std::lock_guard l(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waiters_;
  // What went idle before this waiter counted can be reclaimed now; what
  // goes idle after it is given back by its owner (see waiting()).
  lock.unlock();
  reclaim();
  lock.lock();
  freed_.wait_until(lock, deadline, [&] { return fitsLocked(n, use) || cancel.cancelled(); });
  --waiters_;
  if (!cancel.cancelled() && takeLocked(n, use)) return {};
  lock.unlock();
  wake.reset();
  if (cancel.cancelled()) return fail("descriptors: cancelled while waiting");
  return fail(Error(ErrNoDescriptors, std::string(limits::kDescriptorsRefused)));
}

void DescriptorQuota::takeOver(std::size_t n, Use use) {
  std::lock_guard lock(mu_);
  used_ += n;
  if (use == Use::Outbound) outbound_ += n;
}

bool DescriptorQuota::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_ > 0;
}

void DescriptorQuota::give(std::size_t n, Use use) {
  std::lock_guard lock(mu_);
  used_ -= std::min(n, used_);
  if (use == Use::Outbound) outbound_ -= std::min(n, outbound_);
  freed_.notify_all();
}

std::size_t DescriptorQuota::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t DescriptorQuota::reclaim() {
  std::lock_guard lock(reclaimMu_);
  std::size_t got = 0;
  for (auto& [id, fn] : reclaimers_) got += (*fn)();
  return got;
}

DescriptorQuota::Registration DescriptorQuota::onShortage(const std::shared_ptr<DescriptorQuota>& self, Reclaimer fn) {
  std::lock_guard lock(reclaimMu_);
  const std::uint64_t id = nextId_++;
  reclaimers_.emplace_back(id, std::make_shared<Reclaimer>(std::move(fn)));
  return Registration(self, id);
}

void DescriptorQuota::unregister(std::weak_ptr<DescriptorQuota> budget, std::uint64_t id) {
  auto b = budget.lock();
  if (!b) return;
  // Waits for a reclaim in progress, so the reclaimer's owner may go.
  std::lock_guard lock(b->reclaimMu_);
  std::erase_if(b->reclaimers_, [id](const auto& e) { return e.first == id; });
}

}  // namespace zonewarden::core
