// One record's guarded re-read and write at a time, inside the process.
//
// The re-read before a write narrows the window in which two confirming
// calls for the same record can both act on what they looked up, but does
// not close it: both can re-read before either writes, and then both
// create the record. Holding the record's lock from the re-read to the end
// of the write closes it: the second call's re-read sees the first call's
// write and is refused. Nothing is held across a lookup, a probe or a
// dry-run.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zonewarden::dns {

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

  // Waits for the record (zone identifier, type in any letter case, name
  // compared by canonHost) and holds it.
  Held lock(std::string_view zoneID, std::string_view type, std::string_view name);

  // Records locked or waited for now; an entry goes with its last user.
  std::size_t size() const;

  // The process's locks, used by every guarded write.
  static RecordLocks& process();

 private:
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;
  };
  void release(const std::string& key);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace zonewarden::dns
