// The checks that keep anyone but the service's own user (or root) from
// adding, swapping or redirecting a token: the token directory itself and
// every directory above it. Used by the registry loader and by Issue and
// Revoke, which go on working through the handle opened here so that what
// was checked is what gets read or written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace zonewarden::auth::agents {

// A token directory that passed checkRegistryDir, held open.
struct CheckedDir {
  core::fs::Fd fd;
  std::string path;  // absolute and clean; contains no symbolic link
};

// The directory (as configured) and all of its ancestors.
core::Result<CheckedDir> checkRegistryDir(std::string_view dir);
// Every ancestor of path up to and including "/", nearest first.
core::Status checkParent(std::string_view path);
core::Status checkAncestor(const std::string& path, uid_t uid);
// label names the file in the message ("agent token alice").
core::Status ownedBy(const struct stat& st, uid_t uid, std::string_view label);

}  // namespace zonewarden::auth::agents
