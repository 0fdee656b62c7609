// One record's guarded re-read and write at a time, inside the process.
//
// The re-read before a write narrows the window in which two confirming
// calls for the same record can both act on what they looked up, but does
// not close it: both can re-read before either writes, and then both
// create the record. Holding the record's lock from the re-read to the end
// of the write closes it: the second call's re-read sees the first call's
// write and is refused. Nothing is held across a lookup, a probe or a
// dry-run.
//
// Waiting is polite: a waiter gives up when its call is cancelled or its
// deadline passes, and at most kMaxWaiters calls wait for one record; one
// more is refused at once ("record busy; another change of this record is
// in progress"), so no number of calls for one record can hold the
// service's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zonewarden::dns {

inline constexpr std::string_view kRecordBusy = "record busy; another change of this record is in progress";

class RecordLocks {
 public:
  // The lock of one record, released when this goes.
  class Held {
   public:
    Held(Held&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class RecordLocks;
    Held(RecordLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    RecordLocks* owner_;
    std::string key_;
  };

  static constexpr std::size_t kMaxWaiters = 4;

  // Waits for the record (zone identifier, type in any letter case, name
  // compared by canonHost) and holds it. Errors: "record busy; another
  // change of this record is in progress" (kMaxWaiters already wait, or the
  // deadline passed while waiting), "record lock: call cancelled".
  core::Result<Held> lock(std::string_view zoneID, std::string_view type, std::string_view name,
                          const core::CancelToken& cancel = {},
                          std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // Records locked or waited for now; an entry goes with its last user.
  std::size_t size() const;
  // Calls waiting for a record now.
  std::size_t waiting() const;

  // The process's locks, used by every guarded write.
  static RecordLocks& process();

 private:
  struct Entry {
    bool held = false;
    std::size_t waiters = 0;
    std::size_t users = 0;  // the holder and the waiters
    std::condition_variable freed;
  };
  void release(const std::string& key);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace zonewarden::dns
