// An append-only, hash-chained audit trail: one JSON entry per line, each
// carrying the hash of the one before, each forced to stable storage before
// Write returns. After the first failed write or flush the sink refuses
// every later entry with that same error: it never retries, truncates or
// repairs the file, and its messages say what state the file may be in.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audit/entry.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace zonewarden::audit {

// A trail line, newline included, is at most this many bytes.
inline constexpr std::size_t kMaxLine = 1048576;

class Sink {
 public:
  // Takes the open trail (written at its end: open it with O_APPEND), the
  // path for messages, the EntryHash of its last complete entry (empty to
  // begin a new chain) and the key of the argument digests.
  Sink(core::fs::Fd f, std::string path, std::string prev, std::string key);
  ~Sink();  // wipes the key
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Fills e's PrevEntryHash and EntryHash and appends it as one line,
  // flushed to stable storage before returning. A line over kMaxLine is
  // refused and changes nothing; a failed write or flush poisons the sink.
  // Safe to call from any number of threads: one writer at a time, in the
  // order they take the lock, lines never interleaved.
  core::Status Write(Entry& e);

  // HMAC-SHA-256 of data under the key, 64 lower-case hex characters.
  // Takes no lock: the key never changes.
  std::string Digest(std::string_view data) const;

  // Closes the file. Later writes fail with "audit: sink is closed" (the
  // sink is not poisoned by that). Safe to call more than once.
  core::Status Close();

  // EntryHash of the last entry written completely; empty before the first.
  std::string Prev() const;

 private:
  mutable std::mutex mu_;
  core::fs::Fd f_;
  const std::string path_;
  std::string prev_;
  std::string key_;
  std::optional<core::Error> poisoned_;
  bool closed_ = false;
};

}  // namespace zonewarden::audit
