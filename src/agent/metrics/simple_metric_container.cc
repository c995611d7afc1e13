/*
 * Builds the one definition that the container's reports and roll-ups go to.
 */
#include "agent/metrics/simple_metric_container.h"

namespace zent {
namespace agent {
namespace metrics {

// The base is constructed before definition_, so logger() can already be called in that
// initializer.
SimpleMetricContainer::SimpleMetricContainer(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                                             MetricHoleHandlingType holeHandling,
                                             MetricAggregatorType aggregatorType, MetricRegistry& registry)
    : MetricContainer(registry), definition_(timeRollup, clusterRollup, holeHandling, aggregatorType, logger()) {}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
