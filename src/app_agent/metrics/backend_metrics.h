#pragma once

// The metrics of one backend in one category (or the backend as a whole),
// seen from this node: "BTM|Backends|" + the backend's destination. Each
// keeps, per thread-task id of the calling exit calls (-1 for none), the
// same three metrics under the tier's application summary.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "app_agent/metrics/app_agent_metrics.h"
#include "app_agent/metrics/metric_category.h"
#include "app_agent/metrics/metric_sources.h"

namespace zent {
namespace agent {
namespace metrics {

// "BTM|Application Summary|Component:" + component id ["|Th:" + addId]
// + "|Exit Call:" + exit type + "|To:" + destination.
class TierExitCallMetrics : public AppAgentMetrics {
 public:
  TierExitCallMetrics(std::int32_t category, BackendInfo& backend, std::int64_t addId);
  ~TierExitCallMetrics() override;

  // The initial configuration has arrived and the backend has its id (its
  // state is not consulted), and a destination to name.
  bool canRegister() override;
  void writePath(std::string& out) const override;
  void writeNamePrefix(std::string& out) const override;

  std::int64_t addId() const { return addId_; }

 private:
  std::int32_t category_;
  BackendInfo* backend_;
  std::int64_t addId_;
};

class BackendMetrics : public AppAgentMetrics {
 public:
  // The registry is the backend's; the tier map starts empty.
  BackendMetrics(std::int32_t category, BackendInfo& backend);
  BackendMetrics(const BackendMetrics&) = delete;
  BackendMetrics& operator=(const BackendMetrics&) = delete;
  ~BackendMetrics() override;

  // The backend has its id, is not invalid, and has a destination to name.
  bool canRegister() override;
  // Own metrics, then every tier entry that may register.
  void registerMetrics() override;
  void unregisterMetrics() override;
  // Own metrics, then every tier entry's.
  void reportMetrics(MetricDataRequest& request) override;
  void writePath(std::string& out) const override;
  void writeNamePrefix(std::string& out) const override;

  // On this container and on the tier entry of addId -1.
  void recordCall(std::int64_t ms) override;
  void recordCalls(std::int64_t ms, std::int64_t count) override;
  void recordErrors(std::int64_t count) override;

  // On this container and on the tier entry of addId, created on first use.
  void recordCall(std::int64_t ms, std::int64_t addId);
  void recordCalls(std::int64_t ms, std::int64_t count, std::int64_t addId);
  void recordErrors(std::int64_t count, std::int64_t addId);

  // Creates the tier entry of -1, then registers lazily (with every entry
  // that may register).
  void ensureRegistered() override;

  // The entry of addId, created when missing.
  TierExitCallMetrics& tierMetrics(std::int64_t addId);
  const TierExitCallMetrics* findTierMetrics(std::int64_t addId) const;
  std::size_t tierCount() const { return tiers_.size(); }

  std::int32_t category() const { return category_; }

 private:
  std::int32_t category_;
  BackendInfo* backend_;
  std::unordered_map<std::int64_t, std::unique_ptr<TierExitCallMetrics>> tiers_;
  // The entry of -1 (calls outside any thread task, most of them) once made;
  // entries are never removed.
  TierExitCallMetrics* plainTier_ = nullptr;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
