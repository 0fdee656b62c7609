#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace zonewarden::core {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void writeStderr(std::string_view line) {
  // One write() call per line; a short write (a pipe under pressure) is
  // continued rather than dropped.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string formatLogLine(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  char stamp[32] = "0000/00/00 00:00:00 ";
  if (localtime_r(&now, &tm) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  }
  std::string line(stamp);
  line.reserve(line.size() + msg.size() + 1);
  for (char c : msg) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

void logLine(std::string_view msg) {
  std::string line;
  try {
    line = formatLogLine(msg);
  } catch (...) {
    return;  // out of memory: drop the line rather than fail the caller
  }
  std::lock_guard<std::mutex> lock(logMutex());
  if (auto& sink = logSink(); sink) {
    sink(line);
    return;
  }
  writeStderr(line);
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace zonewarden::core
