// Loading and saving runtime.json. The file is examined before use (no
// symbolic links, a regular file, no permission bits for group or others)
// and replaced atomically through a fixed temporary file beside it.
#pragma once

#include <string>

#include "core/error.hpp"
#include "runtime/state.hpp"

namespace zonewarden::runtime {

// A missing file gives Defaults() without creating anything (and without
// validating); an existing one is checked, decoded into an empty State and
// validated. Never returns a partly filled record.
core::Result<State> Load(const std::string& path);

// Validates a copy of state (its error comes back unchanged and nothing is
// written) and writes that copy in the indented form: to PATH.tmp, created
// with mode 0600 or truncated, forced to mode 0600, flushed to stable
// storage, renamed over path, and the directory flushed. Saves in this
// process are serialised, since they share the temporary name. The file is
// either replaced whole or left as it was; a failure to flush the directory
// after the rename is still reported, although the new file is in place.
core::Status Save(const std::string& path, const State& state);

}  // namespace zonewarden::runtime
