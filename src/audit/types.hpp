// The small value types of audit entries: times as milliseconds since the
// Unix epoch, entry identifiers that sort by time, and references to the
// thing acted on.
#pragma once

#include <cstdint>
#include <string>

namespace zonewarden::audit {

// Signed milliseconds since 1970-01-01T00:00:00Z; a plain integer in JSON.
using EpochMs = std::int64_t;

EpochMs NowEpochMs();

// The time in lower-case hexadecimal, zero-padded to 12 digits, then 16
// lower-case hexadecimal digits from 8 random bytes: 28 characters for
// every present-day time, and identifiers of later milliseconds sort later
// as text. Should the random source fail, the random part is all zeros (the
// identifier only names an entry; the chain does not depend on it).
std::string NewULIDLike();
// The same for a given time (for tests and callers that hold the clock).
std::string newULIDLikeAt(EpochMs now);

// A reference to what an entry is about.
struct Ref {
  std::string Kind;  // "kind": e.g. "tool"
  std::string ID;    // "id"

  // "KIND:ID".
  std::string toString() const { return Kind + ":" + ID; }
};

}  // namespace zonewarden::audit
