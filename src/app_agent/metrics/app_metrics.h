#pragma once

// The application summary ("BTM|Application Summary"): one per application
// agent state, with its slow-request counts.

#include <cstdint>
#include <string>

#include "app_agent/metrics/app_agent_metrics.h"
#include "app_agent/metrics/slow_metrics.h"

namespace zent {
namespace agent {
namespace metrics {

class AppMetrics : public AppAgentMetricsWithErrors {
 public:
  explicit AppMetrics(MetricRegistry& registry);
  ~AppMetrics() override;

  // Own metrics, then the slow metrics that are registered.
  void unregisterMetrics() override;
  void reportMetrics(MetricDataRequest& request) override;
  void writePath(std::string& out) const override;

  // 1 slow, 2 very slow, 3 stall; 0 (normal) and others count nothing.
  void recordRequestClass(std::int32_t requestClass);

  const SlowMetrics& slowMetrics() const { return slow_; }

 protected:
  void registerMetricsUnder(const std::string& prefix) override;

 private:
  SlowMetrics slow_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
