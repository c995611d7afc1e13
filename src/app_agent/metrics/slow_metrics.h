#pragma once

// Counts of slow, very slow and stalled requests, owned by the application,
// tier and business-transaction metrics, which give it their own name prefix
// and register it right after their own metrics.

#include <cstdint>
#include <string>

#include "agent/metrics/metric_definition.h"
#include "app_agent/metrics/lazy_metric_container.h"

namespace zent {
namespace agent {
namespace metrics {

class SlowMetrics : public LazyMetricContainer {
 public:
  explicit SlowMetrics(MetricRegistry& registry);
  // Unregisters what it registered.
  ~SlowMetrics() override;

  // The owner's prefix (its path, "|" and its name prefix).
  void setNamePrefix(const std::string& prefix) { namePrefix_ = prefix; }
  const std::string& namePrefix() const { return namePrefix_; }

  void registerMetrics() override;
  void unregisterMetrics() override;
  void reportMetrics(MetricDataRequest& request) override;

  // 1 slow, 2 very slow, 3 stall; anything else counts nothing. Registers
  // nothing: the owner registers lazily before it records.
  void record(std::int32_t requestClass);

  // Records of the current interval, over the three counts.
  std::int64_t total() const;

 private:
  std::string namePrefix_;
  MetricDefinition slowCalls_;
  MetricDefinition verySlowCalls_;
  MetricDefinition stalls_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
