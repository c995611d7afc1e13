#pragma once

// A metric definition couples one primitive with the roll-up settings the
// controller uses to aggregate it over time and across nodes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/logger.h"
#include "agent/metrics/metric.h"
#include "agent/metrics/metric_proto_fwd.h"

namespace zent {
namespace agent {
namespace metrics {

// Values arrive as plain numbers (from JavaScript among others) and may lie
// outside the named values: every lookup of a name checks the range first.
enum class MetricAggregatorType : std::int32_t {
  AVERAGE = 0,
  ADVANCED_AVERAGE = 1,
  SUM = 2,
  OBSERVATION = 3,
  OBSERVATION_FOREVERINCREASING = 4,
  PERCENTILE = 5,
};

enum class MetricTimeRollupType : std::int32_t { AVERAGE = 0, SUM = 1, CURRENT = 2 };

enum class MetricClusterRollupType : std::int32_t { INDIVIDUAL = 0, COLLECTIVE = 1 };

enum class MetricHoleHandlingType : std::int32_t { RATE_COUNTER = 0, REGULAR_COUNTER = 1 };

// The value names ("AVERAGE", "CURRENT", ...); nullptr for a value without one.
const char* metricAggregatorTypeName(MetricAggregatorType type);
const char* metricTimeRollupTypeName(MetricTimeRollupType type);
const char* metricClusterRollupTypeName(MetricClusterRollupType type);
const char* metricHoleHandlingTypeName(MetricHoleHandlingType type);

class MetricDefinition {
 public:
  // The primitive follows the aggregator: AVERAGE, ADVANCED_AVERAGE and SUM
  // make their own; any other value logs an error and falls back to an
  // average named "(Invalid)Average".
  MetricDefinition(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                   MetricHoleHandlingType holeHandling, MetricAggregatorType aggregatorType, Logger& logger);
  // A percentile of the store at position index of its list.
  MetricDefinition(MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                   MetricHoleHandlingType holeHandling, PercentileStore& store, std::uint16_t index,
                   Logger& logger);
  MetricDefinition(const MetricDefinition&) = delete;
  MetricDefinition& operator=(const MetricDefinition&) = delete;
  ~MetricDefinition() { metric_->~Metric(); }

  void add(std::int64_t value) {
    metric_->addToSampleCount(1);
    metric_->add(value);
  }
  void addTimes(std::int64_t value, std::int64_t times) {
    metric_->addToSampleCount(times);
    metric_->addTimes(value, times);
  }

  void rollUp(MetricDataRequest& request) { metric_->rollUp(request); }
  // For containers that never send an empty interval.
  void rollUpIfNotEmpty(MetricDataRequest& request) {
    if (!metric_->isEmpty()) metric_->rollUp(request);
  }

  // Writes the three roll-up texts (CURRENT goes out as "SUM").
  void fillIdentifier(RawMetricIdentifier& identifier) const;

  Metric& metric() { return *metric_; }
  const Metric& metric() const { return *metric_; }
  MetricTimeRollupType timeRollup() const { return timeRollup_; }
  MetricClusterRollupType clusterRollup() const { return clusterRollup_; }
  MetricHoleHandlingType holeHandling() const { return holeHandling_; }

 private:
  Logger* logger_;
  MetricTimeRollupType timeRollup_;
  MetricClusterRollupType clusterRollup_;
  MetricHoleHandlingType holeHandling_;
  // The metric is made in place: a container's metrics sit with it rather
  // than each in an allocation of its own, so recording a request touches
  // memory that lies together. metric_ points into storage_.
  static constexpr std::size_t kMetricBytes =
      std::max({sizeof(SumMetric), sizeof(AverageMetric), sizeof(AdvancedAverageMetric), sizeof(PercentileMetric)});
  static constexpr std::size_t kMetricAlign = std::max({alignof(SumMetric), alignof(AverageMetric),
                                                        alignof(AdvancedAverageMetric), alignof(PercentileMetric)});
  Metric* metric_;
  alignas(kMetricAlign) unsigned char storage_[kMetricBytes];
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
