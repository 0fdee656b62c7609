// The operator's trail as the service opens it at start-up: the digest key
// from its key file, and the trail file opened for appending with the chain
// continued from its last entry. Each refusal names the file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "audit/sink.hpp"
#include "core/error.hpp"

namespace zonewarden::audit {

inline constexpr std::size_t kMinKeyBytes = 32;
inline constexpr std::size_t kMaxKeyBytes = 65536;

// Reads the digest key: a regular file, not a symbolic link, permission
// bits exactly 0600 or 0400, holding 32 to 65,536 bytes, taken as they are
// (no trimming). The owner is not checked.
core::Result<std::string> LoadKey(const std::string& path);

// Opens the trail for appending without following a link, creating it with
// mode 0600 when missing; refuses anything but a regular file, and a file
// the group or others may write. When the trail is not empty its last line
// must be a complete entry (checkLine), and its "entryHash" becomes the
// sink's first prevEntryHash; otherwise start-up stops with a message naming
// the file and the line's byte offset. The trail is never repaired.
core::Result<std::shared_ptr<Sink>> OpenTrail(const std::string& path, std::string key);

// The checks of OpenTrail without creating or writing anything: a trail
// that does not exist yet passes when its directory exists.
core::Status CheckTrail(const std::string& path);

// LoadKey, then CheckTrail: what the configuration check and the doctor
// look at.
core::Status Check(const std::string& trail, const std::string& keyFile);

}  // namespace zonewarden::audit
