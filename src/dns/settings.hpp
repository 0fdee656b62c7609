// The "cloudflare" section of the operator configuration, read once when the
// DNS tools are installed, and the file helpers it shares with the token
// file: a no-follow open and a bounded read of a regular file.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace zonewarden::dns {

struct Settings {
  std::string APIBase;    // "api_base", trimmed; checked on every request, not here
  std::string TokenFile;  // "token_file", trimmed
};

// The largest configuration file read here (and the largest API answer kept).
inline constexpr std::size_t kMaxConfigBytes = 1048576;

// Reads the "cloudflare" member of the configuration file at path. An absent
// or null section gives empty settings; the tools then refuse to run. Errors:
// "dns: config path is empty", "dns: config: %w".
core::Result<Settings> readSettings(const std::string& path);

// The whole content of a regular file of at most max bytes (exactly max is
// accepted), opened without following a link in the last component.
// Errors: the system's, "not a regular file", "file is too large".
core::Result<std::string> readRegular(const std::string& path, std::size_t max);

// open(2) read-only with O_NOFOLLOW: a link in the last component fails with
// the system's error; links in the directories above are followed.
core::Result<core::fs::Fd> openNoFollow(const std::string& path);

}  // namespace zonewarden::dns
