#pragma once

// "Agent|Discovered Backends|Unmonitored Calls per Minute": one count per
// exit call that went to an overflow backend because the discovery limit
// was reached. Registered at the first such call. The backend registry owns
// it and lists it with its metric containers. JavaScript thread only.

#include <cstdint>

#include "agent/metrics/metric_container.h"
#include "agent/metrics/metric_definition.h"

namespace zent {
namespace agent {
namespace metrics {

extern const char kUnmonitoredCallsMetricName[];  // "Agent|Discovered Backends|Unmonitored Calls per Minute"

class BackendOverflowMetricContainer : public MetricContainer {
 public:
  explicit BackendOverflowMetricContainer(MetricRegistry& registry);
  // Unregisters the metric when it is registered.
  ~BackendOverflowMetricContainer() override;

  bool canRegister() override { return true; }
  void registerMetrics() override;
  void unregisterMetrics() override;
  void reportMetrics(MetricDataRequest& request) override;

  // Registers lazily, then adds count.
  void recordUnmonitoredCalls(std::int64_t count);

  const MetricDefinition& unmonitoredCalls() const { return unmonitoredCalls_; }

 private:
  MetricDefinition unmonitoredCalls_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
