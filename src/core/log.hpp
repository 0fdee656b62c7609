// Diagnostics on standard error: one line per event, prefixed with the local
// date and time ("2024/05/01 13:45:07 "). A line is written whole with one
// write() under a lock, so lines from concurrent threads never interleave.
// Line feeds and carriage returns inside a message are written as the two
// characters "\n" and "\r": a message can never forge a second log line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/format.hpp"

namespace zonewarden::core {

// Writes msg as one log line.
void logLine(std::string_view msg);

// Formats with fmt (an Error formats as its message) and logs the result.
template <typename... A>
void logf(fmt::format_string<const A&...> tmpl, const A&... args) {
  logLine(fmt::format(tmpl, args...));
}

// The line as written: prefix, escaped message and a final line feed.
std::string formatLogLine(std::string_view msg);

// Test seam: while a sink is set, each complete line (with its prefix and
// final line feed) goes to the sink instead of standard error. The sink is
// called under the logger's lock. An empty function restores standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace zonewarden::core
