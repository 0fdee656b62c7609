// Creating and deleting token files. Changes take effect when the service
// next loads the directory.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zonewarden::auth::agents {

// 32 random bytes in unpadded URL-safe Base64 (43 characters).
core::Result<std::string> NewSecret();

// Creates dir/NAME.token (exclusively, mode 0600) holding a fresh token and
// a line feed; returns the token. Never overwrites an existing token, and
// never leaves a partial file behind without saying which one to delete.
core::Result<std::string> Issue(std::string_view dir, std::string_view name);

// Deletes dir/NAME.token.
core::Status Revoke(std::string_view dir, std::string_view name);

// The error after writing or closing a new token file failed: removes the
// file and says whether anything was left behind. `step` is "write" or
// "close". Exposed for tests; Issue is the only other caller.
core::Error cleanUpFailedIssue(int dirfd, const std::string& file, std::string_view step, std::string_view name,
                               const core::Error& cause);

}  // namespace zonewarden::auth::agents
