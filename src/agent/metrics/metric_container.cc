/*
 * Passes a container's registration calls on to the registry it was built with, which is held by
 * pointer and so must outlive the container's use of it.
 */
#include "agent/metrics/metric_container.h"

#include "agent/metrics/metric_registry.h"

namespace zent {
namespace agent {
namespace metrics {

MetricContainer::MetricContainer(MetricRegistry& registry) : Loggable(registry.logger()), registry_(&registry) {}

bool MetricContainer::registerMetric(MetricDefinition& definition, const std::string& fullName) {
  return registry_->registerMetric(definition, fullName);
}

void MetricContainer::unregisterMetric(MetricDefinition& definition) { registry_->unregisterMetric(definition); }

}  // namespace metrics
}  // namespace agent
}  // namespace zent
