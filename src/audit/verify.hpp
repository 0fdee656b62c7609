// Checking a trail after the fact. The bytes an entry's hash covers are the
// line without its newline and without the text made of a comma and the
// whole "entryHash" member, preceded by the previous entry's hash, so a line
// is checked as it stands, without decoding and re-encoding it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zonewarden::audit {

// The two hashes and the seal a trail line carries.
struct LineHashes {
  std::string prev;       // "prevEntryHash"; empty when the member is absent
  std::string entryHash;  // "entryHash"
  std::string seal;       // "seal"; empty when the member is absent
};

// Checks one trail line (without its newline) on its own: a JSON object
// with one "entryHash" member of 64 lower-case hexadecimal characters,
// written as the sink writes it (after a comma, no white space), maybe
// followed at once by a "seal" member of the same form, whose value is the
// SHA-256 of the line's own "prevEntryHash" text followed by the line
// without those members. The seal itself is not checked here (that needs
// the key). The error says what is wrong with it.
core::Result<LineHashes> checkLine(std::string_view line);

// What Verify checks besides the chain.
struct VerifyOptions {
  // Not empty: every line must carry the seal made with this key (sealKey
  // of the trail's key).
  std::string sealKey;
  // headEntries > 0: the trail must have at least that many entries, and
  // the entry at that 1-based position must have headHash as "entryHash".
  std::uint64_t headEntries = 0;
  std::string headHash;
};

struct VerifyResult {
  std::uint64_t entries = 0;  // lines checked and linked before any break
  std::string lastHash;       // "entryHash" of the last of them
  // Where the chain breaks; why is empty when it does not.
  std::uint64_t badLine = 0;    // 1-based line number
  std::uint64_t badOffset = 0;  // byte offset of the line's first byte
  std::string why;
  // With a head to check: the "entryHash" of the entry at its position
  // (empty when the trail is shorter).
  std::string headFound;

  bool ok() const { return why.empty(); }
};

// Reads a trail from fd to its end, line by line in bounded memory, and
// checks every line (checkLine) and its link to the line before: the first
// line has no "prevEntryHash", every later one names the line before. A
// last line without its newline, or a line over the size limit, breaks the
// chain too; so does, with the options, a missing or wrong seal (at that
// line) or a head that does not match (at the line after the trail's end
// when it is shorter, else at the line of the head). Only a read failure is
// an error.
core::Result<VerifyResult> Verify(int fd, const VerifyOptions& opt = {});

}  // namespace zonewarden::audit
