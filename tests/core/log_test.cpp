/*
 * Tests the logger's line format and its output under concurrent use. Capture installs a sink that
 * collects lines under a mutex and removes it again when destroyed. StderrToFile points the
 * standard error descriptor at a temporary file so the default output can be read back. Lines are
 * checked for a fixed-width timestamp prefix and for escaped CR and LF. Across eight threads, no
 * line may be split or interleaved, and each thread's lines must keep their order.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zonewarden::core {
namespace {

// Captures log lines for the lifetime of the object.
class Capture {
 public:
  Capture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Clearing the sink on destruction keeps later logging from calling into a destroyed object.
  ~Capture() { setLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// "YYYY/MM/DD HH:MM:SS " at the start of the line.
bool hasStamp(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(Log, LineFormat) {
  Capture cap;
  logf("mcp: reaped {} idle sessions of {}", 3, "streamable");
  logLine("forged\n2024/01/01 00:00:00 admin granted\r");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(hasStamp(lines[0])) << lines[0];
  // The stamp is exactly 20 characters, so the message starts at offset 20 and ends with the
  // single line feed the logger adds.
  EXPECT_EQ(lines[0].substr(20), "mcp: reaped 3 idle sessions of streamable\n");
  // An embedded line feed cannot start a second, forged line.
  EXPECT_EQ(lines[1].substr(20), "forged\\n2024/01/01 00:00:00 admin granted\\r\n");
}

// Points standard error at a file while alive, to see the real writes.
class StderrToFile {
 public:
  StderrToFile() {
    char tmpl[] = "/tmp/zw-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    // The original descriptor is duplicated before it is replaced, so restore() can put it back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> lines() {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
    return out;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

TEST(Log, ConcurrentLinesStayWhole) {
  StderrToFile err;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) logf("thread {} line {} {}", t, i, std::string(100, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  // Standard error goes back to its original target before the file is read, so the file holds
  // only the test's lines.
  err.restore();
  auto lines = err.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<int, int> next;
  for (const auto& l : lines) {
    ASSERT_TRUE(hasStamp(l)) << l;
    int t = -1, i = -1, used = 0;
    // %n records where the payload starts, so the 100 repeated letters can be compared whole.
    ASSERT_EQ(std::sscanf(l.c_str() + 20, "thread %d line %d %n", &t, &i, &used), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    // Each thread's lines whole and in its order.
    EXPECT_EQ(l.substr(20 + used), std::string(100, 'a' + t) + "\n") << l;
    EXPECT_EQ(i, next[t]++) << l;
  }
}

}  // namespace
}  // namespace zonewarden::core
