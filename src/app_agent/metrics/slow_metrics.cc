/*
 * Counts requests in three separate sums chosen by request class, and rolls each one up on its
 * own. The owner sets the prefix first, then registers, then records, because the metric names are
 * fixed at registration.
 */
#include "app_agent/metrics/slow_metrics.h"

#include "agent/metrics/metric_registry.h"

namespace zent {
namespace agent {
namespace metrics {

namespace {

// One configuration for all three counters, so that they aggregate alike.
MetricDefinition counter(Logger& logger) {
  return MetricDefinition(MetricTimeRollupType::SUM, MetricClusterRollupType::COLLECTIVE,
                          MetricHoleHandlingType::REGULAR_COUNTER, MetricAggregatorType::SUM, logger);
}

}  // namespace

SlowMetrics::SlowMetrics(MetricRegistry& registry)
    : LazyMetricContainer(registry),
      slowCalls_(counter(registry.logger())),
      verySlowCalls_(counter(registry.logger())),
      stalls_(counter(registry.logger())) {}

// Must run while the three counters still exist and the virtual call still reaches this class.
SlowMetrics::~SlowMetrics() { unregisterIfRegistered(); }

void SlowMetrics::registerMetrics() {
  registerMetric(slowCalls_, namePrefix_ + "Number of Slow Calls");
  registerMetric(verySlowCalls_, namePrefix_ + "Number of Very Slow Calls");
  registerMetric(stalls_, namePrefix_ + "Stall Count");
}

void SlowMetrics::unregisterMetrics() {
  unregisterMetric(slowCalls_);
  unregisterMetric(verySlowCalls_);
  unregisterMetric(stalls_);
}

void SlowMetrics::reportMetrics(MetricDataRequest& request) {
  slowCalls_.rollUpIfNotEmpty(request);
  verySlowCalls_.rollUpIfNotEmpty(request);
  stalls_.rollUpIfNotEmpty(request);
}

void SlowMetrics::record(std::int32_t requestClass) {
  switch (requestClass) {
    case 1:
      slowCalls_.add(1);
      break;
    case 2:
      verySlowCalls_.add(1);
      break;
    case 3:
      stalls_.add(1);
      break;
    default:
      break;
  }
}

// Adds the numbers of records, not the sums; as each record adds 1, two slow calls and one stall
// give 3.
std::int64_t SlowMetrics::total() const {
  return slowCalls_.metric().count() + verySlowCalls_.metric().count() + stalls_.metric().count();
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
