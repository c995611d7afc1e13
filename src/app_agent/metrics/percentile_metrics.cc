/*
 * Builds one metric definition per configured percentile over a single store, so one recorded time
 * feeds all of them. The prefix has to be set before registration, because the full names are
 * composed at that moment.
 */
#include "app_agent/metrics/percentile_metrics.h"

#include "agent/metrics/metric_registry.h"

namespace zent {
namespace agent {
namespace metrics {

std::string percentileName(std::uint16_t percentile) {
  std::string name = std::to_string(percentile);
  switch (percentile) {
    case 1:
      name += "st";
      break;
    case 2:
      name += "nd";
      break;
    case 3:
      name += "rd";
      break;
    default:
      name += "th";
      break;
  }
  name += " Percentile Response Time (ms)";
  return name;
}

PercentileMetrics::PercentileMetrics(MetricRegistry& registry, const std::vector<std::uint16_t>& percentiles)
    : LazyMetricContainer(registry), store_(percentiles), percentiles_(percentiles) {
  definitions_.reserve(percentiles_.size());
  for (std::size_t i = 0; i < percentiles_.size(); ++i) {
    // The definition gets the position, not the percentile: for {50, 95} the second one reads
    // index 1.
    definitions_.push_back(std::make_unique<MetricDefinition>(
        MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL, MetricHoleHandlingType::REGULAR_COUNTER,
        store_, static_cast<std::uint16_t>(i), registry.logger()));
  }
}

// Called here because in a base destructor the virtual unregisterMetrics would no longer reach
// this class.
PercentileMetrics::~PercentileMetrics() { unregisterIfRegistered(); }

void PercentileMetrics::registerMetrics() {
  for (std::size_t i = 0; i < definitions_.size(); ++i) {
    registerMetric(*definitions_[i], namePrefix_ + percentileName(percentiles_[i]));
  }
}

void PercentileMetrics::unregisterMetrics() {
  for (auto& definition : definitions_) unregisterMetric(*definition);
}

void PercentileMetrics::reportMetrics(MetricDataRequest& request) {
  for (auto& definition : definitions_) definition->rollUp(request);
  // The reset comes last, since every definition reads the same store.
  store_.reset();
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
