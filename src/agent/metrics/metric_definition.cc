/*
 * Builds the metric behind a definition and translates roll-up settings into the texts used for
 * logging and registration. The aggregator type selects which metric class is constructed inside
 * the definition's own storage, while percentile definitions take a separate constructor because
 * they need a store. The settings are kept as given, even when out of range, and are checked only
 * when a name or an identifier is asked for.
 */
#include "agent/metrics/metric_definition.h"

#include <new>

#include "Metrics.pb.h"
#include "agent/log.h"

namespace zent {
namespace agent {
namespace metrics {

namespace {

// The position of each name is the numeric value of its enumerator, so a new enumerator needs its
// name at the same index.
const char* const kAggregatorTypeNames[] = {"AVERAGE", "ADVANCED_AVERAGE", "SUM", "OBSERVATION",
                                            "OBSERVATION_FOREVERINCREASING", "PERCENTILE"};
const char* const kTimeRollupTypeNames[] = {"AVERAGE", "SUM", "CURRENT"};
const char* const kClusterRollupTypeNames[] = {"INDIVIDUAL", "COLLECTIVE"};
const char* const kHoleHandlingTypeNames[] = {"RATE_COUNTER", "REGULAR_COUNTER"};

template <typename Enum, std::size_t N>
const char* nameOf(const char* const (&table)[N], Enum value) {
  // The sign is tested before the cast to size_t, which would turn -1 into a huge index. With the
  // three time rollup names, 2 gives "CURRENT" while 3 and -1 give nullptr.
  const auto index = static_cast<std::int32_t>(value);
  return index >= 0 && static_cast<std::size_t>(index) < N ? table[index] : nullptr;
}

// The metric of the aggregator type, made in `storage`.
Metric* makePrimitive(MetricAggregatorType type, Logger& logger, void* storage) {
  // Placement new allocates nothing, so the result must never be deleted; the definition's
  // destructor calls the metric's destructor directly.
  switch (type) {
    case MetricAggregatorType::AVERAGE:
      return new (storage) AverageMetric("Average");
    case MetricAggregatorType::ADVANCED_AVERAGE:
      return new (storage) AdvancedAverageMetric("AdvancedAverage");
    case MetricAggregatorType::SUM:
      return new (storage) SumMetric("Sum");
    // Besides unknown numbers, the named values OBSERVATION, OBSERVATION_FOREVERINCREASING and
    // PERCENTILE land here, the last because this path has no store to read from.
    default:
      ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR,
               "Defaulting back to average metric for unsupported aggregator type %1%",
               static_cast<std::int32_t>(type));
      return new (storage) AverageMetric("(Invalid)Average");
  }
}

}  // namespace

const char* metricAggregatorTypeName(MetricAggregatorType type) { return nameOf(kAggregatorTypeNames, type); }
const char* metricTimeRollupTypeName(MetricTimeRollupType type) { return nameOf(kTimeRollupTypeNames, type); }
const char* metricClusterRollupTypeName(MetricClusterRollupType type) {
  return nameOf(kClusterRollupTypeNames, type);
}
const char* metricHoleHandlingTypeName(MetricHoleHandlingType type) { return nameOf(kHoleHandlingTypeNames, type); }

// metric_ is constructed inside storage_ before storage_'s own turn in member order. That works
// because storage_ is a plain byte array without an initialiser; giving it one would overwrite the
// finished metric.
MetricDefinition::MetricDefinition(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                                   MetricHoleHandlingType holeHandling, MetricAggregatorType aggregatorType,
                                   Logger& logger)
    : logger_(&logger),
      timeRollup_(timeRollup),
      clusterRollup_(clusterRollup),
      holeHandling_(holeHandling),
      metric_(makePrimitive(aggregatorType, logger, storage_)) {}

// The metric keeps a pointer to the store, which must outlive this definition. Values passed to
// add reach only the sample count here, since the percentile metric reads its count and quantile
// from the store.
MetricDefinition::MetricDefinition(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                                   MetricHoleHandlingType holeHandling, PercentileStore& store,
                                   std::uint16_t index, Logger& logger)
    : logger_(&logger),
      timeRollup_(timeRollup),
      clusterRollup_(clusterRollup),
      holeHandling_(holeHandling),
      metric_(new (storage_) PercentileMetric("Percentile", store, index)) {}

void MetricDefinition::fillIdentifier(RawMetricIdentifier& identifier) const {
  switch (timeRollup_) {
    case MetricTimeRollupType::AVERAGE:
      identifier.set_timerolluptype("AVERAGE");
      break;
    case MetricTimeRollupType::SUM:
    case MetricTimeRollupType::CURRENT:
      identifier.set_timerolluptype("SUM");
      break;
    // Reachable because the settings may be numbers cast to the enum; the text set after the check
    // keeps the field from staying empty.
    default:
      ZENT_CHECK(*logger_, false, "unknown metric time rollup type");
      identifier.set_timerolluptype("AVERAGE");
  }
  switch (clusterRollup_) {
    case MetricClusterRollupType::INDIVIDUAL:
      identifier.set_clusterrolluptype("INDIVIDUAL");
      break;
    case MetricClusterRollupType::COLLECTIVE:
      identifier.set_clusterrolluptype("COLLECTIVE");
      break;
    default:
      ZENT_CHECK(*logger_, false, "unknown metric cluster rollup type");
      identifier.set_clusterrolluptype("INDIVIDUAL");
  }
  switch (holeHandling_) {
    case MetricHoleHandlingType::RATE_COUNTER:
      identifier.set_holetype("RATE_COUNTER");
      break;
    case MetricHoleHandlingType::REGULAR_COUNTER:
      identifier.set_holetype("REGULAR_COUNTER");
      break;
    default:
      ZENT_CHECK(*logger_, false, "unknown hole handling type");
      identifier.set_holetype("REGULAR_COUNTER");
  }
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
