// The bootstrap-admin command: issues an admin agent token and hands the
// secret over only in a new 0600 file; the secret is never printed.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zonewarden::bootstrap {

// Issues a token for `name` in adminDir (created 0700 if missing, narrowed
// to 0700 if wider) and writes it, with a line feed, to the new file `out`.
// If the secret cannot be placed in `out`, the token is revoked again so the
// directory is left as it was.
core::Status Issue(std::string_view adminDir, std::string_view name, std::string_view out);

// `zonewarden bootstrap-admin -admin-dir DIR -name SLUG -out FILE` with the
// arguments after the sub-command name. Prints the -out value on `out` on
// success (status 0); failures go to `err` (1 when issuing fails, 2 for
// usage errors).
int runBootstrap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

namespace detail {
// Writes the secret into the out file's descriptor. A seam so tests can make
// the write fail; Issue uses core::fs::writeAll.
using WriteSecret = std::function<core::Status(int fd, std::string_view data)>;
core::Status issueWith(std::string_view adminDir, std::string_view name, std::string_view out,
                       const WriteSecret& write);
}  // namespace detail

}  // namespace zonewarden::bootstrap
