#include "agent/log_rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capturing_logger.h"
#include "support/manual_log_rate_clock.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::ManualLogRateClock;

TEST(LogRateLimitTest, FirstLinesThenAFewAMinuteWithTheCountHeldBack) {
  ManualLogRateClock clock;
  CapturingLogger logger;
  LogRateLimit limit;
  int next = 0;
  const std::string held = R"( more lines like "line %1%" were not written)";
  struct Step {
    std::int64_t at;    // clock, ms
    int occurrences;    // lines offered, numbered on from the last step
    LogLevel minLevel;  // the logger's
    std::vector<std::string> written;
  };
  const Step steps[] = {
      // The first ten, then three in the minute.
      {0, 20, LogLevel::TRACE, {"line 0", "line 1", "line 2", "line 3", "line 4", "line 5", "line 6", "line 7",
                                "line 8", "line 9", "line 10", "line 11", "line 12"}},
      {59999, 5, LogLevel::TRACE, {}},
      // The next minute starts with the count of what was held back.
      {60000, 5, LogLevel::TRACE, {"12" + held, "line 25", "line 26", "line 27"}},
      // A clock that goes back opens no minute.
      {30000, 3, LogLevel::TRACE, {}},
      // Lines the logger would not write are not counted.
      {180000, 50, LogLevel::ERROR, {}},
      {180000, 1, LogLevel::TRACE, {"5" + held, "line 83"}},
      {180000, 1, LogLevel::TRACE, {"line 84"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    clock.set(step.at);
    logger.setMinLevel(step.minLevel);
    logger.clear();
    for (int i = 0; i < step.occurrences; ++i, ++next) {
      ZENT_LOG_LIMITED(limit, logger, kChannelAgent, LogLevel::INFO, "line %1%", next);
    }
    std::vector<std::string> written;
    for (const auto& line : logger.lines()) {
      EXPECT_EQ(kChannelAgent, line.channel);
      EXPECT_EQ(LogLevel::INFO, line.level);
      written.push_back(line.text);
    }
    EXPECT_EQ(step.written, written);
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
