#include "app_agent/snapshots/response_time_statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

struct Thresholds {
  std::int64_t slow, verySlow, stall;
  bool operator==(const Thresholds& o) const { return slow == o.slow && verySlow == o.verySlow && stall == o.stall; }
};

void PrintTo(const Thresholds& t, std::ostream* os) { *os << t.slow << "/" << t.verySlow << "/" << t.stall; }

class ResponseTimeStatisticsTest : public ::testing::Test {
 protected:
  // Adds the samples as one interval and computes the thresholds.
  Thresholds interval(const std::vector<std::int64_t>& samples) {
    for (std::int64_t s : samples) stats_.addSample(s);
    Thresholds t{};
    stats_.computeThresholds(t.slow, t.verySlow, t.stall);
    return t;
  }

  CapturingLogger logger_;
  ResponseTimeStatistics stats_{logger_};
};

TEST_F(ResponseTimeStatisticsTest, InvalidUntilAnIntervalOfTwoSamplesIsFolded) {
  EXPECT_EQ(interval({}), (Thresholds{300, 400, 1800000}));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Skip updating statistics, completed transaction count=0"));

  // One sample stays in the interval and is folded with the next minute's.
  EXPECT_EQ(interval({100}), (Thresholds{300, 400, 1800000}));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Skip updating statistics, completed transaction count=1"));
  EXPECT_EQ(stats_.foldedIntervals(), 0);
  EXPECT_EQ(interval({300}), (Thresholds{400, 800, 1800000}));
  EXPECT_EQ(stats_.foldedIntervals(), 1);
  EXPECT_EQ(stats_.count(), 0u);

  // Once valid, a short interval keeps the previous statistics.
  EXPECT_EQ(interval({}), (Thresholds{400, 800, 1800000}));
}

TEST_F(ResponseTimeStatisticsTest, WorkedIntervals) {
  // Mean 200, population variance 10 000, SD 100.
  EXPECT_EQ(interval({100, 300}), (Thresholds{400, 800, 1800000}));
  EXPECT_DOUBLE_EQ(stats_.average(), 200.0);
  EXPECT_DOUBLE_EQ(stats_.standardDeviation(), 100.0);
  // From the second interval the adaptive stall: SD equal to half the average
  // takes the plain rule, 200 + 100 * 300.
  EXPECT_EQ(interval({100, 300}), (Thresholds{400, 800, 30200}));
}

TEST_F(ResponseTimeStatisticsTest, StallTakesTheLargerRuleWhenTheDeviationExceedsHalfTheAverage) {
  interval({99, 301});  // SD 101
  EXPECT_EQ(interval({99, 301}), (Thresholds{400, 800, 60000}));
}

TEST_F(ResponseTimeStatisticsTest, PercentageThresholds) {
  stats_.setSlowPercentage(50);
  stats_.setVerySlowPercentage(100);
  EXPECT_EQ(interval({100, 140}), (Thresholds{180, 240, 1800000}));
}

TEST_F(ResponseTimeStatisticsTest, HalvesRoundAwayFromZero) {
  // Average 100.5: slow 300.5 -> 301, very slow 700.5 -> 701.
  EXPECT_EQ(interval({100, 101}), (Thresholds{301, 701, 1800000}));
  // Average -300.5: slow -100.5 -> -101.
  ResponseTimeStatistics negative(logger_);
  negative.addSample(-300);
  negative.addSample(-301);
  std::int64_t slow = 0, verySlow = 0, stall = 0;
  negative.computeThresholds(slow, verySlow, stall);
  EXPECT_EQ(slow, -101);
}

TEST_F(ResponseTimeStatisticsTest, DeviationBaseAppliesAfterThirtyIntervals) {
  Thresholds t{};
  for (int i = 0; i < 30; ++i) t = interval({100, 300});
  EXPECT_EQ(t.slow, 400);  // 30 intervals: base 200
  EXPECT_EQ(t.verySlow, 800);
  t = interval({100, 300});
  EXPECT_EQ(stats_.foldedIntervals(), 31);
  EXPECT_EQ(t.slow, 200 + 300);     // max(3 * SD, 200)
  EXPECT_EQ(t.verySlow, 200 + 900);  // the very-slow multiplier scales that base
}

TEST_F(ResponseTimeStatisticsTest, SmoothingIsAPlainMeanForTenIntervalsThenExponential) {
  for (int i = 0; i < 9; ++i) interval({100, 100});
  interval({200, 200});  // tenth interval: plain mean of ten
  EXPECT_DOUBLE_EQ(stats_.average(), 110.0);
  interval({300, 300});  // eleventh: weight 2/31
  EXPECT_DOUBLE_EQ(stats_.average(), 2.0 / 31 * 300 + (1 - 2.0 / 31) * 110.0);

  struct Case {
    std::int32_t window;
    double weight;
  };
  for (const Case& c : {Case{10, 2.0 / 31}, Case{30, 2.0 / 31}, Case{63, 2.0 / 64}, Case{-5, 2.0 / 31}}) {
    EXPECT_DOUBLE_EQ(stats_.setSmoothingWindow(c.window), c.weight) << c.window;
    EXPECT_DOUBLE_EQ(stats_.smoothingWeight(), c.weight);
  }
}

TEST_F(ResponseTimeStatisticsTest, AverageAndDescriptionOfTheCurrentInterval) {
  EXPECT_EQ(stats_.averageTime(), 0.0);  // empty interval
  std::ostringstream empty;
  stats_.describe(empty);
  EXPECT_EQ(empty.str(), "num 0");

  stats_.addSample(5);
  std::ostringstream one;
  stats_.describe(one);
  EXPECT_EQ(one.str(), "num 1");

  stats_.addSample(10);
  EXPECT_DOUBLE_EQ(stats_.averageTime(), 7.5);
  std::ostringstream two;
  stats_.describe(two);
  EXPECT_EQ(two.str(), "num 2 min 5 avg 7.5 max 10 var 6.25");
}

TEST_F(ResponseTimeStatisticsTest, ExtremeSamplesSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::vector<std::int64_t> samples;
    std::int64_t slow;
  };
  // The sums saturate; slow = 11 x the average then lies beyond either end.
  for (const Case& c : {Case{{kMax, kMax}, kMax}, Case{{kMin, kMin}, kMin}}) {
    ResponseTimeStatistics stats(logger_);
    stats.setSlowPercentage(1000);
    for (std::int64_t s : c.samples) stats.addSample(s);
    std::int64_t slow = 0, verySlow = 0, stall = 0;
    stats.computeThresholds(slow, verySlow, stall);
    EXPECT_EQ(slow, c.slow);
  }

  // Samples at both ends: a deviation of about 9.2e18 makes the stall
  // threshold saturate.
  EXPECT_EQ(interval({kMin, kMax}).slow, 200);
  EXPECT_EQ(interval({kMin, kMax}).stall, kMax);
  EXPECT_EQ(stats_.averageTime(), 0.0);
}

TEST_F(ResponseTimeStatisticsTest, AFailingLoggerLeavesTheFoldAlone) {
  interval({100, 300});
  logger_.throwOnLog("disk full");
  EXPECT_TRUE(stats_.fold());
  EXPECT_EQ(logger_.errors().size(), 1u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
