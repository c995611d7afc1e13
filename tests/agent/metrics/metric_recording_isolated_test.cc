// Recording a value into a metric runs on every transaction and exit call:
// it must not allocate. This binary counts every allocation of the process.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "agent/metrics/metric_definition.h"
#include "agent/metrics/percentile_store.h"
#include "support/capturing_logger.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
    const long start = allocations.load();
    auto* probe = new std::string(100, 'x');
    delete probe;
    ASSERT_GE(allocations.load() - start, 1);
  }
  const long before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    for (MetricDefinition& d : definitions) {
      d.add(i);
      d.addTimes(i, 3);
    }
    store.add(i);
    store.addTimes(i, 2);
  }
  EXPECT_EQ(0, allocations.load() - before);
  EXPECT_EQ(3000, store.count());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
