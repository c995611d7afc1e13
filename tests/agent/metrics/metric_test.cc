/*
 * Checks how samples become protobuf metric records, and how a percentile store estimates
 * quantiles. The roll-up tests build a registered definition, feed it through add or addTimes,
 * then call a roll-up that appends to a MetricDataRequest. Each test reuses its request, so record
 * indexes follow the order of the roll-ups that sent something. A definition's first five rollUp
 * calls send even an empty interval, so the tests of skipping use those up first. Percentile
 * metrics differ: they read a shared store that is fed directly, and rolling them up leaves the
 * store unchanged.
 */
#include "agent/metrics/metric.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "agent/metrics/metric_definition.h"
#include "agent/metrics/percentile_store.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace metrics {
namespace {

using zentrovalis::pb::Agent::Metric;
using zentrovalis::pb::Agent::MetricDataRequest;

// Filled by position in the case tables, so the field order is part of every expected row: {16, 3,
// 2, 9, 9} means sum 16, count 3, min 2, max 9, current 9.
struct Values {
  std::int64_t sum, count, min, max, current;
};

void expectValues(const Values& expected, const Metric& record) {
  EXPECT_EQ(expected.sum, record.sum());
  EXPECT_EQ(expected.count, record.count());
  EXPECT_EQ(expected.min, record.min());
  EXPECT_EQ(expected.max, record.max());
  EXPECT_EQ(expected.current, record.current());
}

// The registered state matters: a roll-up of an unregistered metric appends nothing, and the
// record checks would have nothing to read. The id 77 is arbitrary and only has to come back as
// metricid.
std::unique_ptr<MetricDefinition> makeDefinition(MetricAggregatorType type, testing::CapturingLogger& logger) {
  auto definition = std::make_unique<MetricDefinition>(MetricTimeRollupType::AVERAGE,
                                                       MetricClusterRollupType::INDIVIDUAL,
                                                       MetricHoleHandlingType::REGULAR_COUNTER, type, logger);
  definition->metric().setId(77);
  definition->metric().setState(METRIC_REGISTERED);
  return definition;
}

// One sample: value, and its weight (0 means a single add).
using Sample = std::pair<std::int64_t, std::int64_t>;

TEST(MetricRollUpTest, RecordPerKind) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    MetricAggregatorType type;
    std::vector<Sample> samples;
    Values expected;
  };
  // A sum reports its total in min, max and current with a count of 1, even with no samples: 3 and
  // 4 give {7, 1, 7, 7, 7}. Averages keep the sample count and the last value as current. The
  // plain average starts min and max from 0 in part: -5 and -3 report max 0, and a lone kMax
  // reports min 0. The advanced average reports max -3 for the same negatives, yet still 0 for a
  // lone kMin. The out-of-range enumerator 3 must behave like the plain average.
  const Case cases[] = {
      {"sum, no samples", MetricAggregatorType::SUM, {}, {0, 1, 0, 0, 0}},
      {"sum of 3 and 4", MetricAggregatorType::SUM, {{3, 0}, {4, 0}}, {7, 1, 7, 7, 7}},
      {"sum, addTimes(5, 4)", MetricAggregatorType::SUM, {{5, 4}}, {20, 1, 20, 20, 20}},
      {"sum wraps", MetricAggregatorType::SUM, {{kMax, 0}, {1, 0}}, {kMin, 1, kMin, kMin, kMin}},
      {"average, no samples", MetricAggregatorType::AVERAGE, {}, {0, 0, 0, 0, 0}},
      {"average of 5, 2, 9", MetricAggregatorType::AVERAGE, {{5, 0}, {2, 0}, {9, 0}}, {16, 3, 2, 9, 9}},
      {"average, all negative", MetricAggregatorType::AVERAGE, {{-5, 0}, {-3, 0}}, {-8, 2, -5, 0, -3}},
      {"average, addTimes(7, 3)", MetricAggregatorType::AVERAGE, {{7, 3}}, {21, 3, 7, 7, 7}},
      {"average of the largest value", MetricAggregatorType::AVERAGE, {{kMax, 0}}, {kMax, 1, 0, kMax, kMax}},
      {"advanced average, no samples", MetricAggregatorType::ADVANCED_AVERAGE, {}, {0, 0, 0, 0, 0}},
      {"advanced average, all negative", MetricAggregatorType::ADVANCED_AVERAGE, {{-5, 0}, {-3, 0}},
       {-8, 2, -5, -3, -3}},
      {"advanced average of the smallest value", MetricAggregatorType::ADVANCED_AVERAGE, {{kMin, 0}},
       {kMin, 1, kMin, 0, kMin}},
      {"invalid aggregator averages", static_cast<MetricAggregatorType>(3), {{-5, 0}, {-3, 0}}, {-8, 2, -5, 0, -3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturingLogger logger;
    auto definition = makeDefinition(c.type, logger);
    for (const Sample& s : c.samples) {
      // Weight 0 selects add, so this table can't express addTimes with a weight of zero; the
      // store test covers that for percentiles.
      if (s.second == 0) {
        definition->add(s.first);
      } else {
        definition->addTimes(s.first, s.second);
      }
    }
    MetricDataRequest request;
    definition->rollUp(request);
    // ASSERT rather than EXPECT, because going on to index a record that was not appended would be
    // out of range.
    ASSERT_EQ(1, request.data_size());
    EXPECT_EQ(77, request.data(0).metricid());
    expectValues(c.expected, request.data(0));
    // The interval is cleared: the next (still forced) roll-up sends the
    // kind's empty record.
    definition->rollUp(request);
    ASSERT_EQ(2, request.data_size());
    const bool sum = c.type == MetricAggregatorType::SUM;
    expectValues({0, sum ? 1 : 0, 0, 0, 0}, request.data(1));
  }
}

// Runs the same script for three aggregators. Five empty roll-ups append five records, the sixth
// appends none, a sample of 4 makes the next one send record index 5, and the empty interval after
// it is skipped again.
TEST(MetricRollUpTest, FirstFiveRollUpsAlwaysGoThroughThenEmptyIntervalsAreSkipped) {
  testing::CapturingLogger logger;
  for (auto type : {MetricAggregatorType::AVERAGE, MetricAggregatorType::ADVANCED_AVERAGE,
                    MetricAggregatorType::SUM}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto definition = makeDefinition(type, logger);
    MetricDataRequest request;
    for (int i = 0; i < 5; ++i) definition->rollUp(request);
    EXPECT_EQ(5, request.data_size());
    EXPECT_EQ(5, definition->metric().rollupCount());
    definition->rollUp(request);
    EXPECT_EQ(5, request.data_size());
    definition->add(4);
    definition->rollUp(request);
    ASSERT_EQ(6, request.data_size());
    EXPECT_EQ(4, request.data(5).sum());
    definition->rollUp(request);
    EXPECT_EQ(6, request.data_size());
  }
}

// Emptiness of a sum is judged by its total, not by whether samples arrived: 3 and -3 cancel to 0,
// so the interval is skipped. A skipped interval is not cleared, hence sampleCount stays at 2
// until the add of 1 makes the total non-zero and a record goes out.
TEST(MetricRollUpTest, SumOfZeroIsEmptyAndItsSampleCountCarriesOver) {
  testing::CapturingLogger logger;
  auto definition = makeDefinition(MetricAggregatorType::SUM, logger);
  MetricDataRequest request;
  // Uses up the five forced roll-ups; otherwise the zero sum below would be sent rather than
  // skipped.
  for (int i = 0; i < 5; ++i) definition->rollUp(request);
  definition->add(3);
  definition->add(-3);
  EXPECT_TRUE(definition->metric().isEmpty());
  definition->rollUp(request);
  EXPECT_EQ(5, request.data_size());
  EXPECT_EQ(2, definition->metric().sampleCount());
  definition->add(1);
  definition->rollUp(request);
  ASSERT_EQ(6, request.data_size());
  EXPECT_EQ(1, request.data(5).sum());
  EXPECT_EQ(0, definition->metric().sampleCount());
}

// The state decides only whether a record is appended. The roll-up still counts itself and clears
// the interval, so the sample of 10 never shows up later: once registered, adding 2 yields {2, 1,
// 2, 2, 2} and not a sum of 12.
TEST(MetricRollUpTest, UnregisteredAndBlacklistedMetricsSendNothingButStillAdvance) {
  testing::CapturingLogger logger;
  for (std::int32_t state : {METRIC_NOT_REGISTERED, METRIC_BLACKLISTED}) {
    SCOPED_TRACE(state);
    auto definition = makeDefinition(MetricAggregatorType::AVERAGE, logger);
    definition->metric().setState(state);
    MetricDataRequest request;
    definition->add(10);
    definition->rollUp(request);
    EXPECT_EQ(0, request.data_size());
    EXPECT_EQ(1, definition->metric().rollupCount());
    EXPECT_EQ(0, definition->metric().count());
    // Registered later: the earlier interval was discarded.
    definition->metric().setState(METRIC_REGISTERED);
    definition->add(2);
    definition->rollUp(request);
    ASSERT_EQ(1, request.data_size());
    expectValues({2, 1, 2, 2, 2}, request.data(0));
  }
}

// Unlike rollUp, this call has no forced start: the very first empty interval is skipped and
// rollupCount stays 0, so it does not use up one of the forced roll-ups.
TEST(MetricRollUpTest, RollUpIfNotEmptySkipsEmptyIntervalsWithoutCountingThem) {
  testing::CapturingLogger logger;
  auto definition = makeDefinition(MetricAggregatorType::AVERAGE, logger);
  MetricDataRequest request;
  definition->rollUpIfNotEmpty(request);
  EXPECT_EQ(0, request.data_size());
  EXPECT_EQ(0, definition->metric().rollupCount());
  definition->add(6);
  definition->rollUpIfNotEmpty(request);
  ASSERT_EQ(1, request.data_size());
  EXPECT_EQ(1, definition->metric().rollupCount());
}

// The number after the store in the constructor is an index into the store's percentile list, not
// a percentile: 0 selects 50 and 1 selects 95.
TEST(PercentileTest, MetricReportsTheStoreEstimate) {
  testing::CapturingLogger logger;
  PercentileStore store({50, 95});
  MetricDefinition p50(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                       MetricHoleHandlingType::REGULAR_COUNTER, store, 0, logger);
  MetricDefinition p95(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                       MetricHoleHandlingType::REGULAR_COUNTER, store, 1, logger);
  EXPECT_EQ("Percentile", p95.metric().typeName());
  for (auto* d : {&p50, &p95}) d->metric().setState(METRIC_REGISTERED);

  MetricDataRequest request;
  // An empty store: a forced roll-up sends zeros.
  p95.rollUp(request);
  ASSERT_EQ(1, request.data_size());
  expectValues({0, 0, 0, 0, 0}, request.data(0));

  // Adds 10, 20, up to 2000, so the exact 50th and 95th percentiles lie near 1000 and 1900. The
  // store only estimates them, which is why the checks allow a distance of 60.
  for (int v = 1; v <= 200; ++v) store.add(v * 10);
  EXPECT_EQ(200, store.count());
  EXPECT_EQ(10, store.minValue());
  EXPECT_EQ(2000, store.maxValue());
  // The estimates are read before the roll-ups so that the records can be compared exactly. The
  // reported sum is the estimate times the count: an estimate of 1000 would give 200000.
  const std::int64_t q50 = store.quantile(0);
  const std::int64_t q95 = store.quantile(1);
  EXPECT_NEAR(1000, q50, 60);
  EXPECT_NEAR(1900, q95, 60);
  p50.rollUp(request);
  p95.rollUp(request);
  ASSERT_EQ(3, request.data_size());
  expectValues({q50 * 200, 200, 10, 2000, q50}, request.data(1));
  expectValues({q95 * 200, 200, 10, 2000, q95}, request.data(2));
  // The metric neither resets nor feeds the store: its container does.
  EXPECT_EQ(200, store.count());
  // The store has two percentiles, at indexes 0 and 1; an index past the end yields 0.
  EXPECT_EQ(0, store.quantile(2));
}

// A weighted add must equal that many single adds: five values with weight 3 give a count of 15
// and the same quantile. Weights of 0 and -2 are ignored entirely, so 1000 does not become the
// maximum.
TEST(PercentileTest, StoreAddTimesAndReset) {
  PercentileStore weighted({90});
  PercentileStore repeated({90});
  for (std::int64_t v : {5, 80, 13, 42, 7}) {
    weighted.addTimes(v, 3);
    for (int i = 0; i < 3; ++i) repeated.add(v);
  }
  weighted.addTimes(1000, 0);
  weighted.addTimes(1000, -2);
  EXPECT_EQ(15, weighted.count());
  EXPECT_EQ(repeated.quantile(0), weighted.quantile(0));
  EXPECT_EQ(5, weighted.minValue());
  EXPECT_EQ(80, weighted.maxValue());

  weighted.reset();
  EXPECT_EQ(0, weighted.count());
  EXPECT_EQ(0, weighted.minValue());
  EXPECT_EQ(0, weighted.maxValue());
  // The first sample after a reset must set both extremes. If the 0 reported by an empty store
  // took part in the comparison, the maximum would stay 0 instead of -4.
  weighted.add(-4);
  EXPECT_EQ(-4, weighted.minValue());
  EXPECT_EQ(-4, weighted.maxValue());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
