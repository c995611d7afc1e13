#pragma once

// The tier's metrics under the application summary: one for the tier as a
// whole (addId -1), one per thread-task diagnostic data item, and one per
// distinct upstream caller of the tier.

#include <cstdint>
#include <string>

#include "app_agent/metrics/app_agent_metrics.h"
#include "app_agent/metrics/slow_metrics.h"

namespace zent {
namespace agent {
namespace metrics {

class TierMetrics : public AppAgentMetricsWithErrors {
 public:
  // addId: the thread-task diagnostic data the metrics belong to, -1 for none.
  TierMetrics(MetricRegistry& registry, std::int64_t addId);
  ~TierMetrics() override;

  void unregisterMetrics() override;
  void reportMetrics(MetricDataRequest& request) override;
  // "BTM|Application Summary|Component:" + the node's component id, then
  // "|Th:" + addId unless addId is -1.
  void writePath(std::string& out) const override;

  void recordRequestClass(std::int32_t requestClass);

  std::int64_t addId() const { return addId_; }
  const SlowMetrics& slowMetrics() const { return slow_; }

 protected:
  void registerMetricsUnder(const std::string& prefix) override;

 private:
  SlowMetrics slow_;
  std::int64_t addId_;
};

// Where an incoming exit call comes from.
enum TierOriginKind : std::int32_t {
  ORIGIN_SAME_APPLICATION = 0,
  ORIGIN_OTHER_APPLICATION = 1,
  ORIGIN_FEDERATED_APPLICATION = 2,
};

// The tier's metrics for the calls of one upstream caller.
class TierIncomingExitCallMetrics : public TierMetrics {
 public:
  TierIncomingExitCallMetrics(MetricRegistry& registry, std::int32_t originKind, const std::string& exitType,
                              std::int64_t originAppId, const std::string& originComponent);

  // The tier path, "|Exit Call:" + exit type, then the origin by its kind.
  void writePath(std::string& out) const override;

 private:
  std::int32_t originKind_;
  std::string exitType_;
  std::int64_t originAppId_;
  std::string originComponent_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
