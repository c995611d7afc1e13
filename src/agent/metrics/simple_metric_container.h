#pragma once

// The container of one custom metric created by the JavaScript agent. The
// metric registry registers and removes its definition itself, so the
// container's own registration operations do nothing.

#include <cstdint>

#include "agent/metrics/metric_container.h"
#include "agent/metrics/metric_definition.h"

namespace zent {
namespace agent {
namespace metrics {

class SimpleMetricContainer : public MetricContainer {
 public:
  SimpleMetricContainer(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                        MetricHoleHandlingType holeHandling, MetricAggregatorType aggregatorType,
                        MetricRegistry& registry);

  void report(std::int64_t value) { definition_.add(value); }

  void registerMetrics() override {}
  void unregisterMetrics() override {}
  // Rolls up at every request: within its first five roll-ups a registered
  // custom metric is sent even for intervals without reports.
  void reportMetrics(MetricDataRequest& request) override { definition_.rollUp(request); }

  MetricDefinition& definition() { return definition_; }

 private:
  MetricDefinition definition_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
