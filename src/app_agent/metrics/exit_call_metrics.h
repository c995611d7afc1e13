#pragma once

// The metrics of the exit calls of one business transaction to one backend,
// for one category (or none), one upstream chain and one thread-task id:
// "BTM|BTs|BT:" + the transaction's id, the chain when it is included, then
// this tier, the thread task and "|Exit Call:" + exit type + "|To:" +
// destination. Registers once both the backend and the transaction have
// their controller ids.

#include <cstdint>
#include <string>
#include <vector>

#include "app_agent/metrics/app_agent_metrics.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/metrics/metric_category.h"
#include "app_agent/metrics/metric_sources.h"

namespace zent {
namespace agent {
namespace metrics {

class ExitCallMetrics : public AppAgentMetrics {
 public:
  // The registry is the backend's. includeChain: write the exit chain into
  // the path (a transaction that is neither cross-application nor federated).
  ExitCallMetrics(std::int32_t category, BackendInfo& backend, BusinessTransactionInfo& businessTransaction,
                  const std::vector<MetricPathHop>& exitChain, bool includeChain, std::int64_t addId);
  ~ExitCallMetrics() override;

  // Both ids present, and a destination to name: without one, every such
  // backend would share one path.
  bool canRegister() override;
  void writePath(std::string& out) const override;
  // The category's name and a blank; nothing without category.
  void writeNamePrefix(std::string& out) const override;

  std::int32_t category() const { return category_; }
  BackendInfo& backend() const { return *backend_; }
  const std::vector<MetricPathHop>& exitChain() const { return exitChain_; }
  bool includeChain() const { return includeChain_; }
  std::int64_t addId() const { return addId_; }

 private:
  std::int32_t category_;
  BackendInfo* backend_;
  BusinessTransactionInfo* businessTransaction_;
  std::vector<MetricPathHop> exitChain_;
  bool includeChain_;
  std::int64_t addId_;
};

// The destination formats of exit-call and tier paths.
std::string exitCallDestination(const BackendInfo& backend);

}  // namespace metrics
}  // namespace agent
}  // namespace zent
