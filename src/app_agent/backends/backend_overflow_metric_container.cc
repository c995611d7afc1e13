/*
 * Feeds one summing counter: the first recorded call registers it, each report rolls it up into
 * the request, and destruction takes it out of the registry again.
 */
#include "app_agent/backends/backend_overflow_metric_container.h"

#include "agent/metrics/metric_registry.h"

namespace zent {
namespace agent {
namespace metrics {

const char kUnmonitoredCallsMetricName[] = "Agent|Discovered Backends|Unmonitored Calls per Minute";

BackendOverflowMetricContainer::BackendOverflowMetricContainer(MetricRegistry& registry)
    : MetricContainer(registry),
      unmonitoredCalls_(MetricTimeRollupType::SUM, MetricClusterRollupType::COLLECTIVE,
                        MetricHoleHandlingType::REGULAR_COUNTER, MetricAggregatorType::SUM, registry.logger()) {}

BackendOverflowMetricContainer::~BackendOverflowMetricContainer() {
  if (registered_) {
    // The base class destructor can no longer reach this override, so unregistering has to happen
    // here, while unmonitoredCalls_ still exists.
    BackendOverflowMetricContainer::unregisterMetrics();
    registered_ = false;
  }
}

void BackendOverflowMetricContainer::registerMetrics() {
  registerMetric(unmonitoredCalls_, kUnmonitoredCallsMetricName);
}

void BackendOverflowMetricContainer::unregisterMetrics() { unregisterMetric(unmonitoredCalls_); }

void BackendOverflowMetricContainer::reportMetrics(MetricDataRequest& request) { unmonitoredCalls_.rollUp(request); }

void BackendOverflowMetricContainer::recordUnmonitoredCalls(std::int64_t count) {
  // Registration comes before the add, so an agent that stays below the discovery limit does not
  // register this metric.
  registerLazily();
  unmonitoredCalls_.add(count);
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
