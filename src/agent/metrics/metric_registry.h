#pragma once

// The bookkeeper of metric registration for one agent state: queues metric
// definitions for registration within the metric limit, hands the queue to
// the metric registration request, applies the controller's answer
// (identifiers and blacklist), and owns the custom metrics the JavaScript
// agent creates. JavaScript thread only; no locks.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/log_rate_limit.h"
#include "agent/logger.h"
#include "agent/metrics/metric_proto_fwd.h"
#include "agent/node_properties_manager.h"

namespace zent {
namespace agent {

class AgentState;
class MetricOverflowHandler;
class NodeIdentity;

namespace metrics {

class Metric;
class MetricContainer;
class MetricDefinition;
class SimpleMetricContainer;

// The identity of a custom metric towards JavaScript: an opaque number drawn
// from a process-wide sequence, never 0 and never reused, so that a stale
// handle (of a deleted metric or of a replaced agent state) is never found.
using MetricHandle = std::uint64_t;

class MetricRegistry {
 public:
  static const char* const kMetricLimitProperty;  // "zentrovalis.agent.metricLimits"
  static constexpr std::int64_t kDefaultMetricLimit = 5000;

  // Registers the metric-limit node property, then has the state create the
  // metric overflow handler for it.
  explicit MetricRegistry(AgentState& agentState);
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;
  ~MetricRegistry();

  Logger& logger() const { return *logger_; }

  // Custom metrics. The four settings are the numeric values of the
  // MetricAggregatorType, MetricTimeRollupType, MetricClusterRollupType and
  // MetricHoleHandlingType enumerations. Returns 0 when registration is
  // refused; the refused metric leaves nothing behind.
  MetricHandle createMetric(const std::string& name, std::int32_t aggregatorType, std::int32_t timeRollup,
                            std::int32_t clusterRollup, std::int32_t holeHandling);
  void deleteMetric(MetricHandle handle);
  void reportMetric(MetricHandle handle, std::int64_t value);

  // True when the definition is now queued for registration.
  bool registerMetric(MetricDefinition& definition, const std::string& name);
  // Returns a queued or registered metric to absent; the metric object is not
  // touched, now or later.
  void unregisterMetric(MetricDefinition& definition);

  bool hasPendingRegistrations() const;
  // Appends every queued identifier; the queue is left as it is.
  void fillRegistrationRequest(MetricRegistrationRequest& request) const;
  // Applies a successful answer: identifiers first, then the blacklist.
  void processRegistrationResponse(const MetricRegistrationResponse& response);

  // Appends the container of every custom metric.
  void collectMetricContainers(std::vector<MetricContainer*>& containers) const;

  const NodeIdentity& nodeIdentity() const;
  bool initialConfigUpdateReceived() const;

  std::size_t pendingCount() const;
  std::size_t registeredCount() const { return registeredMetrics_.size(); }
  bool isBlacklisted(const std::string& name) const { return blacklistedMetrics_.count(name) != 0; }
  std::int64_t metricLimit() const { return metricLimit_.value(); }

 private:
  class PendingRegistrations;

  void unregisterMetricObject(const Metric* metric);

  Logger* logger_;
  std::unordered_set<std::string> blacklistedMetrics_;
  std::unique_ptr<PendingRegistrations> pendingRegistrations_;
  std::unordered_set<const Metric*> registeredMetrics_;
  AgentState* agentState_;
  std::unordered_map<MetricHandle, std::shared_ptr<SimpleMetricContainer>> customMetrics_;
  NodePropertyHandle metricLimit_;
  MetricOverflowHandler* overflowHandler_;
  // Lines an application can repeat without end (a metric made or reported
  // again and again past the limit).
  LogRateLimit refusedLog_;
  LogRateLimit unableLog_;
  LogRateLimit reRegisterLog_;
  LogRateLimit invalidReportLog_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
