// Recording a value into a metric runs on every transaction and exit call:
// it must not allocate. This binary counts every allocation of the process.

#include <string>

#include <gtest/gtest.h>

#include "agent/metrics/metric_definition.h"
#include "agent/metrics/percentile_store.h"
#include "support/capturing_logger.h"
#include "support/counting_allocator.h"

ZENT_DEFINE_COUNTING_ALLOCATOR()

namespace zent {
namespace agent {
namespace metrics {
namespace {

TEST(MetricRecordingTest, RecordingAllocatesNothing) {
  testing::CapturingLogger logger;
  PercentileStore store({50, 90, 95, 99});
  MetricDefinition definitions[] = {
      {MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL, MetricHoleHandlingType::REGULAR_COUNTER,
       MetricAggregatorType::AVERAGE, logger},
      {MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL, MetricHoleHandlingType::REGULAR_COUNTER,
       MetricAggregatorType::ADVANCED_AVERAGE, logger},
      {MetricTimeRollupType::SUM, MetricClusterRollupType::COLLECTIVE, MetricHoleHandlingType::RATE_COUNTER,
       MetricAggregatorType::SUM, logger},
      {MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL, MetricHoleHandlingType::REGULAR_COUNTER,
       store, 2, logger},
  };
  {
    // The counter is live.
    const long start = ::zent::testing::allocationCount().load();
    auto* probe = new std::string(100, 'x');
    delete probe;
    ASSERT_GE(::zent::testing::allocationCount().load() - start, 1);
  }
  const long before = ::zent::testing::allocationCount().load();
  for (int i = 0; i < 1000; ++i) {
    for (MetricDefinition& d : definitions) {
      d.add(i);
      d.addTimes(i, 3);
    }
    store.add(i);
    store.addTimes(i, 2);
  }
  EXPECT_EQ(0, ::zent::testing::allocationCount().load() - before);
  EXPECT_EQ(3000, store.count());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
