#pragma once

// The metric containers of application diagnostic data items and of info
// points. An item's container counts the errors that reach it ("Errors per
// Minute"); a tracked-object item's adds the instance count and shallow size
// that instance tracking reports. An info point has the standard calls,
// errors and response-time metrics. Registration is lazy: the first record
// once canRegister allows it. JavaScript thread only; no locks.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/metrics/metric_container.h"
#include "agent/metrics/metric_definition.h"
#include "app_agent/metrics/app_agent_metrics.h"
#include "app_agent/metrics/metric_sources.h"

namespace zent {
namespace agent {
namespace metrics {

// The word of each diagnostic type that has one in metric paths: ERROR
// "Error", TRACKED_OBJECT "OIT", SERVICE_ENDPOINT "SEP". No other type has one.
extern const std::unordered_map<DiagnosticDataType, std::string> diagnosticTypeToString;

// "BTM|Application Diagnostic Data|" + word + ":" + id + "|Errors per Minute",
// rolled up every minute once registered.
class DiagnosticMetric : public MetricContainer {
 public:
  // The item owns the container and outlives it.
  DiagnosticMetric(MetricRegistry& registry, DiagnosticDataInfo& item);
  // Unregisters the metrics when they were registered.
  ~DiagnosticMetric() override;

  // The controller gave the item an id greater than 0.
  bool canRegister() override;
  // A type without a word is reported as an inconsistency and registers
  // nothing; the container still counts as registered.
  void registerMetrics() override;
  void unregisterMetrics() override;
  void reportMetrics(MetricDataRequest& request) override;

  // Registers lazily, then adds one sample of value `count`.
  void recordErrors(std::int64_t count);

  DiagnosticDataInfo& item() const { return *item_; }
  const MetricDefinition& errors() const { return errors_; }

 protected:
  // "BTM|Application Diagnostic Data|" + head + ":" + id + "|".
  std::string pathPrefix(const std::string& head) const;

  DiagnosticDataInfo* item_;
  MetricDefinition errors_;
};

// A tracked-object item: the errors metric with the word "OIT" (registered,
// never reported) and, under "BTM|Application Diagnostic Data|Tracked
// Object:" + id, "Instance Count" and "Shallow Size", reported every minute.
class TrackedObjectMetrics : public DiagnosticMetric {
 public:
  TrackedObjectMetrics(MetricRegistry& registry, DiagnosticDataInfo& item);
  ~TrackedObjectMetrics() override;

  // Errors, then "Instance Count", then "Shallow Size"; unregistration in the
  // same order.
  void registerMetrics() override;
  void unregisterMetrics() override;
  void reportMetrics(MetricDataRequest& request) override;

  // Registers lazily, then adds one sample to each metric.
  void record(std::int64_t instanceCount, std::int64_t shallowSize);

  const MetricDefinition& instanceCount() const { return instanceCount_; }
  const MetricDefinition& shallowSize() const { return shallowSize_; }

 private:
  MetricDefinition instanceCount_;
  MetricDefinition shallowSize_;
};

// The container a new diagnostic data item owns: TrackedObjectMetrics for a
// TRACKED_OBJECT item, DiagnosticMetric for every other type.
std::unique_ptr<DiagnosticMetric> makeDiagnosticMetric(MetricRegistry& registry, DiagnosticDataInfo& item);

// "BTM|IPs|IP:" + id, with the standard three metrics, each sent only for a
// minute that saw something.
class InfoPointMetrics : public AppAgentMetrics {
 public:
  InfoPointMetrics(MetricRegistry& registry, std::int64_t id);
  ~InfoPointMetrics() override;

  bool canRegister() override { return true; }
  void writePath(std::string& out) const override;

  std::int64_t id() const { return id_; }

 private:
  std::int64_t id_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
