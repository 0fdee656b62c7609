#include "core/refusal_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"

namespace zonewarden::core {
namespace {

using namespace std::chrono_literals;

// However many refusals a run has, it writes two lines: its start and, once
// quiet, its count. A later run starts afresh.
TEST(RefusalLog, OneLineWhenARunStartsAndOneWhenItStops) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  RefusalLog log("mcp: session cap reached", 10s);
  for (int i = 0; i < 237; ++i) log.refused("mcp: refusing initialize, session cap 1 reached");
  const auto now = RefusalLog::Clock::now();
  log.settle(now);  // not quiet yet
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mcp: refusing initialize, session cap 1 reached"), std::string::npos) << lines[0];
  log.settle(now + 11s);
  log.settle(now + 22s);  // nothing more to say
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("mcp: session cap reached: 237 refusal(s)"), std::string::npos) << lines[1];
  EXPECT_FALSE(log.inRun());
  log.refused("again");
  setLogSink({});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("again"), std::string::npos);
}

}  // namespace
}  // namespace zonewarden::core
