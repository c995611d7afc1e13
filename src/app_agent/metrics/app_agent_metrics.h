#pragma once

// The standard per-minute metrics of a measured thing: calls, errors and
// average response time, registered under a metric path that each family
// member writes from what it measures. Registration is lazy: the first
// recording once canRegister allows it. JavaScript thread only; no locks.

#include <cstdint>
#include <string>

#include "agent/metrics/metric_definition.h"
#include "app_agent/metrics/lazy_metric_container.h"

namespace zent {
namespace agent {
namespace metrics {

class AppAgentMetrics : public LazyMetricContainer {
 public:
  explicit AppAgentMetrics(MetricRegistry& registry);

  // Registers the three metrics under the name prefix (metricNamePrefix).
  void registerMetrics() override;
  void unregisterMetrics() override;
  // Rolls up only what is not empty, so idle intervals are not sent.
  void reportMetrics(MetricDataRequest& request) override;

  virtual void recordCall(std::int64_t ms);
  // `count` calls of `ms` each, taken as one sample of the calls metric.
  virtual void recordCalls(std::int64_t ms, std::int64_t count);
  virtual void recordErrors(std::int64_t count);

  // The container's metric path, for example "BTM|Application Summary".
  virtual void writePath(std::string& out) const = 0;
  // The text put in front of each metric name; nothing by default.
  virtual void writeNamePrefix(std::string& out) const {}

  // The path, "|" and the name prefix: every metric's full name starts so.
  std::string metricNamePrefix() const;

  // Samples of the current interval: 1 per recordCall and per recordCalls
  // (whatever its count), 1 per recordErrors.
  std::int64_t callCount() const { return calls_.metric().count(); }
  std::int64_t errorCount() const { return errors_.metric().count(); }
  bool isEmpty() const;

 protected:
  // Registers every metric of the container under the given name prefix;
  // subclasses extend it with their own and their owned containers' metrics.
  virtual void registerMetricsUnder(const std::string& prefix);

  MetricDefinition calls_;
  MetricDefinition errors_;
  MetricDefinition responseTime_;
};

// Adds the error-kind counters of the application and the tier; may register
// once the agent state has received its first configuration answer.
class AppAgentMetricsWithErrors : public AppAgentMetrics {
 public:
  explicit AppAgentMetricsWithErrors(MetricRegistry& registry);

  bool canRegister() override;
  void unregisterMetrics() override;
  void reportMetrics(MetricDataRequest& request) override;

  void recordHttpErrorCodes(std::int64_t count);

 protected:
  void registerMetricsUnder(const std::string& prefix) override;

  MetricDefinition httpErrorCodes_;
  // Registered and reported, but nothing records into them.
  MetricDefinition infrastructureErrors_;
  MetricDefinition errorPageRedirects_;
};

// Appends a signed number in decimal.
inline void appendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }

}  // namespace metrics
}  // namespace agent
}  // namespace zent
