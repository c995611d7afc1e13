#pragma once

// One response-time percentile metric per configured percentile, all reading
// one shared store that this container feeds and resets each minute. Owned by
// the business-transaction metrics, which give it their name prefix.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/metrics/metric_definition.h"
#include "agent/metrics/percentile_store.h"
#include "app_agent/metrics/lazy_metric_container.h"

namespace zent {
namespace agent {
namespace metrics {

// "95th Percentile Response Time (ms)": "st", "nd" and "rd" only for 1, 2
// and 3 themselves; every other value takes "th" (11th, 21th, 22th).
std::string percentileName(std::uint16_t percentile);

class PercentileMetrics : public LazyMetricContainer {
 public:
  // Keeps the list in the given order: an entry's position is the index its
  // metric reads from the store.
  PercentileMetrics(MetricRegistry& registry, const std::vector<std::uint16_t>& percentiles);
  // Unregisters what it registered.
  ~PercentileMetrics() override;

  void setNamePrefix(const std::string& prefix) { namePrefix_ = prefix; }
  const std::string& namePrefix() const { return namePrefix_; }

  void registerMetrics() override;
  void unregisterMetrics() override;
  // Rolls up every percentile (also an empty minute, as the roll-up decides),
  // then starts the store afresh.
  void reportMetrics(MetricDataRequest& request) override;

  void record(std::int64_t ms) { store_.add(ms); }
  // Nothing for a count of 0 or less.
  void recordTimes(std::int64_t ms, std::int64_t count) { store_.addTimes(ms, count); }

  const std::vector<std::uint16_t>& percentiles() const { return percentiles_; }
  const PercentileStore& store() const { return store_; }

 private:
  std::string namePrefix_;
  PercentileStore store_;
  std::vector<std::uint16_t> percentiles_;
  std::vector<std::unique_ptr<MetricDefinition>> definitions_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
