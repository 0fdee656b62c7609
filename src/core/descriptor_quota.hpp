// One budget of file descriptors for the whole process, so that no kind of
// use can take what another needs. The process limit (RLIMIT_NOFILE) is
// split in three:
//   - a reserve for files opened briefly or held by the service itself
//     (token files, the audit trail, listeners, the event loop, logs), never
//     handed out here, so those opens cannot fail for want of descriptors;
//   - a floor for outbound connections (the DNS client's transfer slots,
//     origin probes), which client connections may never take, and a floor
//     for client connections, which outbound ones may never take;
//   - the rest, shared: client connections up to connectionBound(), the
//     outbound side up to outboundBound().
// Takers hold units while their descriptors are open. A holder of units it
// could give back (idle transfer slots) registers a reclaimer, asked when
// a take would fail. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/registration.hpp"

namespace zonewarden::core {

extern const ErrorKind ErrNoDescriptors;

class DescriptorQuota {
  static void unregister(std::weak_ptr<DescriptorQuota> budget, std::uint64_t id);

 public:
  // What units are taken for.
  enum class Use { Connection, Outbound };

  // `limit`: descriptors the process may have open; `reserve`: kept for
  // files; `outboundFloor`: kept from client connections for outbound ones;
  // `connectionFloor`: kept from outbound connections for client ones.
  DescriptorQuota(std::size_t limit, std::size_t reserve, std::size_t outboundFloor, std::size_t connectionFloor = 0);
  DescriptorQuota(const DescriptorQuota&) = delete;
  DescriptorQuota& operator=(const DescriptorQuota&) = delete;

  // The process's budget, from its descriptor limit at first use.
  static std::shared_ptr<DescriptorQuota> process();
  // The split the process's budget uses for `limit`.
  static std::shared_ptr<DescriptorQuota> forLimit(std::size_t limit);

  std::size_t limit() const noexcept { return limit_; }
  std::size_t reserve() const noexcept { return reserve_; }
  // Units takers may hold at once: the limit less the reserve.
  std::size_t shared() const noexcept { return limit_ - reserve_; }
  // Client connections that fit beside the outbound floor.
  std::size_t connectionBound() const noexcept { return shared() - floor_; }
  // Outbound units that fit beside the connection floor.
  std::size_t outboundBound() const noexcept { return shared() - connectionFloor_; }

  // Takes n units if they are free now, asking the reclaimers first when
  // they are not.
  bool tryTake(std::size_t n, Use use = Use::Outbound);
  // Waits for n units until the deadline or a cancellation; fails with
  // ErrNoDescriptors (or core's cancellation message) otherwise.
  Status take(std::size_t n, const CancelToken& cancel, std::chrono::steady_clock::time_point deadline,
              Use use = Use::Outbound);
  // Takes n units even past the shared part: for a connection that takes
  // the place of one being closed, until that one has gone (the reserve
  // covers the moment both are open).
  void takeOver(std::size_t n, Use use);
  void give(std::size_t n, Use use = Use::Outbound);
  std::size_t inUse() const;
  // True while a take() waits for units.
  bool waiting() const;

  // Asked for units when a take would fail: gives back what it can (with
  // give()) and returns how many. Called without the budget's lock held.
  using Reclaimer = std::function<std::size_t()>;
  using Registration = core::Registration<std::weak_ptr<DescriptorQuota>, &DescriptorQuota::unregister>;
  // Needs the budget to be held by a shared_ptr.
  [[nodiscard]] Registration onShortage(const std::shared_ptr<DescriptorQuota>& self, Reclaimer fn);

 private:
  bool fitsLocked(std::size_t n, Use use) const;
  bool takeLocked(std::size_t n, Use use);
  std::size_t reclaim();

  const std::size_t limit_, reserve_, floor_, connectionFloor_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
  std::size_t outbound_ = 0;  // of used_
  std::size_t waiters_ = 0;
  std::mutex reclaimMu_;  // reclaimers run one at a time, outside mu_
  std::uint64_t nextId_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Reclaimer>>> reclaimers_;
};

}  // namespace zonewarden::core
