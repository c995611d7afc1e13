/*
 * Checks how a metric definition turns its numeric settings into a working metric and into the
 * texts of a registration identifier. Settings arrive as plain integers cast to the enums, so the
 * tests can also pass values that have no enumerator. Construction picks the primitive that
 * aggregates samples, and fillIdentifier later translates the roll-up settings. Both replace an
 * unsupported value with a default and report it to the logger, whereas the name tables answer
 * null.
 */
#include "agent/metrics/metric_definition.h"

#include <string>

#include <gtest/gtest.h>

#include "Metrics.pb.h"
#include "agent/log.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace metrics {
namespace {

using com::corvanthine::ee::dto::pb::RawMetricIdentifier;

// Takes the aggregator as an integer so that callers can pass unsupported values. The other
// settings stay fixed, so differences between cases come from the aggregator alone.
MetricDefinition makeWithAggregator(std::int32_t type, testing::CapturingLogger& logger) {
  return MetricDefinition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                          MetricHoleHandlingType::REGULAR_COUNTER, static_cast<MetricAggregatorType>(type), logger);
}

TEST(MetricDefinitionTest, AggregatorChoosesThePrimitive) {
  struct Case {
    std::int32_t type;
    const char* typeName;
    bool logsError;
  };
  // 3, 4 and 5 fall back just as 17 and -1 do: this constructor builds a primitive of its own for
  // 0, 1 and 2. The fallback's type name carries the "(Invalid)" mark, which tells it from an
  // average that was asked for.
  const Case cases[] = {
      {0, "Average", false},          {1, "AdvancedAverage", false},   {2, "Sum", false},
      {3, "(Invalid)Average", true},  {4, "(Invalid)Average", true},   {5, "(Invalid)Average", true},
      {17, "(Invalid)Average", true}, {-1, "(Invalid)Average", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    testing::CapturingLogger logger;
    MetricDefinition definition = makeWithAggregator(c.type, logger);
    EXPECT_EQ(c.typeName, definition.metric().typeName());
    EXPECT_EQ(0, definition.metric().id());
    EXPECT_EQ(METRIC_NOT_REGISTERED, definition.metric().state());
    const std::string error =
        "Defaulting back to average metric for unsupported aggregator type " + std::to_string(c.type);
    EXPECT_EQ(c.logsError, logger.has(kChannelAgent, LogLevel::ERROR, error));
    // The total is checked as well as the text, so a supported type must log nothing at all and an
    // unsupported one exactly one line.
    EXPECT_EQ(c.logsError ? 1u : 0u, logger.lines().size());
  }
}

// Aggregator 4 makes the constructor log its fallback, and that log call throws. The definition
// must still come out complete, with the exception recorded in errors() and not passed on.
TEST(MetricDefinitionTest, FailingLoggerStillMakesTheDefinition) {
  testing::CapturingLogger logger;
  logger.throwOnLog("disk full");
  MetricDefinition definition = makeWithAggregator(4, logger);
  EXPECT_EQ("(Invalid)Average", definition.metric().typeName());
  ASSERT_EQ(1u, logger.errors().size());
  EXPECT_NE(std::string::npos, logger.errors()[0].find("disk full"));
}

TEST(MetricDefinitionTest, SamplesCountedBeforeTheyReachThePrimitive) {
  testing::CapturingLogger logger;
  MetricDefinition sum = makeWithAggregator(2, logger);
  // Adds the value 5 four times: the sum becomes 20 and the count 4. The single add below then
  // takes them to 25 and 5. The casts to SumMetric hold because aggregator 2 builds a sum.
  sum.addTimes(5, 4);
  EXPECT_EQ(20, static_cast<SumMetric&>(sum.metric()).sum());
  EXPECT_EQ(4, sum.metric().count());
  sum.add(5);
  EXPECT_EQ(25, static_cast<SumMetric&>(sum.metric()).sum());
  EXPECT_EQ(5, sum.metric().count());
}

TEST(MetricDefinitionTest, IdentifierRollUpTexts) {
  struct Case {
    std::int32_t time, cluster, hole;
    const char* timeText;
    const char* clusterText;
    const char* holeText;
    const char* assertion;  // message of the consistency report, if any
  };
  // Time value 2 is known but is sent as "SUM", the same text as 1. Unknown values also get a
  // text: time falls back to "AVERAGE", cluster to "INDIVIDUAL" and hole handling to
  // "REGULAR_COUNTER", which is the text of value 1, not of 0.
  const Case cases[] = {
      {0, 0, 0, "AVERAGE", "INDIVIDUAL", "RATE_COUNTER", nullptr},
      {1, 1, 1, "SUM", "COLLECTIVE", "REGULAR_COUNTER", nullptr},
      {2, 0, 1, "SUM", "INDIVIDUAL", "REGULAR_COUNTER", nullptr},
      {3, 0, 0, "AVERAGE", "INDIVIDUAL", "RATE_COUNTER", "unknown metric time rollup type"},
      {0, -1, 0, "AVERAGE", "INDIVIDUAL", "RATE_COUNTER", "unknown metric cluster rollup type"},
      {0, 0, 2, "AVERAGE", "INDIVIDUAL", "REGULAR_COUNTER", "unknown hole handling type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.time) + "/" + std::to_string(c.cluster) + "/" + std::to_string(c.hole));
    testing::CapturingLogger logger;
    MetricDefinition definition(static_cast<MetricTimeRollupType>(c.time),
                                static_cast<MetricClusterRollupType>(c.cluster),
                                static_cast<MetricHoleHandlingType>(c.hole), MetricAggregatorType::SUM, logger);
    RawMetricIdentifier identifier;
    definition.fillIdentifier(identifier);
    EXPECT_EQ(c.timeText, identifier.timerolluptype());
    EXPECT_EQ(c.clusterText, identifier.clusterrolluptype());
    EXPECT_EQ(c.holeText, identifier.holetype());
    // The definition fills in just the roll-up texts; name and id must still be unset afterwards.
    EXPECT_FALSE(identifier.has_name());
    EXPECT_FALSE(identifier.has_id());
    // The second null test keeps contains() from being called with a null text. Cases without an
    // expected report are covered by the line count below.
    EXPECT_EQ(c.assertion != nullptr, c.assertion != nullptr && logger.contains(c.assertion));
    EXPECT_EQ(c.assertion != nullptr ? 1u : 0u, logger.lines().size());
  }
}

TEST(MetricDefinitionTest, NameTablesAreBoundsChecked) {
  EXPECT_STREQ("OBSERVATION_FOREVERINCREASING", metricAggregatorTypeName(MetricAggregatorType::OBSERVATION_FOREVERINCREASING));
  EXPECT_STREQ("PERCENTILE", metricAggregatorTypeName(MetricAggregatorType::PERCENTILE));
  EXPECT_STREQ("CURRENT", metricTimeRollupTypeName(MetricTimeRollupType::CURRENT));
  EXPECT_STREQ("COLLECTIVE", metricClusterRollupTypeName(MetricClusterRollupType::COLLECTIVE));
  EXPECT_STREQ("REGULAR_COUNTER", metricHoleHandlingTypeName(MetricHoleHandlingType::REGULAR_COUNTER));
  // 6 for the aggregator, 3 for time and 2 for cluster lie just past the highest named values. The
  // negative ones would index before the table if only the upper bound were tested. The last is
  // the smallest 32-bit integer, written as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(nullptr, metricAggregatorTypeName(static_cast<MetricAggregatorType>(6)));
  EXPECT_EQ(nullptr, metricAggregatorTypeName(static_cast<MetricAggregatorType>(-1)));
  EXPECT_EQ(nullptr, metricTimeRollupTypeName(static_cast<MetricTimeRollupType>(3)));
  EXPECT_EQ(nullptr, metricClusterRollupTypeName(static_cast<MetricClusterRollupType>(2)));
  EXPECT_EQ(nullptr, metricHoleHandlingTypeName(static_cast<MetricHoleHandlingType>(-2147483647 - 1)));
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
