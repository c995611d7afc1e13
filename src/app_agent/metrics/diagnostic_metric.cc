/*
 * Counts errors per diagnostic data item and, for tracked objects, instances and sizes as well.
 * Recording tries to register first, under a path built from the item's id, and then adds the
 * sample. Each destructor unregisters what is still registered and clears the shared registered_
 * flag, so the steps along the class chain do not repeat each other. Info points stand apart and
 * use the standard call metrics with a path of their own.
 */
#include "app_agent/metrics/diagnostic_metric.h"

#include "agent/log.h"
#include "agent/metrics/metric_registry.h"

namespace zent {
namespace agent {
namespace metrics {

const std::unordered_map<DiagnosticDataType, std::string> diagnosticTypeToString = {
    {DiagnosticDataType::ERROR, "Error"},
    {DiagnosticDataType::TRACKED_OBJECT, "OIT"},
    {DiagnosticDataType::SERVICE_ENDPOINT, "SEP"},
};

namespace {

const std::string kDiagnosticPathHead = "BTM|Application Diagnostic Data|";
const std::string kTrackedObjectHead = "Tracked Object";

// Errors, instances and sizes: summed per minute, a rate across the cluster.
MetricDefinition rateCounter(Logger& logger) {
  return MetricDefinition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::COLLECTIVE,
                          MetricHoleHandlingType::RATE_COUNTER, MetricAggregatorType::SUM, logger);
}

}  // namespace

DiagnosticMetric::DiagnosticMetric(MetricRegistry& registry, DiagnosticDataInfo& item)
    : MetricContainer(registry), item_(&item), errors_(rateCounter(registry.logger())) {}

DiagnosticMetric::~DiagnosticMetric() {
  // A tracked-object container has unregistered everything in its own
  // destructor and cleared the flag.
  if (registered_) {
    DiagnosticMetric::unregisterMetrics();
    registered_ = false;
  }
}

// The id is part of the path, so nothing registers before it is known; zero and negative ids are
// refused as well.
bool DiagnosticMetric::canRegister() { return item_->hasRegisteredId() && item_->registeredId() > 0; }

// Head "Error" and id 12 give "BTM|Application Diagnostic Data|Error:12|"; the caller adds the
// metric's name.
std::string DiagnosticMetric::pathPrefix(const std::string& head) const {
  std::string prefix = kDiagnosticPathHead;
  prefix += head;
  prefix += ':';
  appendNumber(prefix, item_->registeredId());
  prefix += '|';
  return prefix;
}

void DiagnosticMetric::registerMetrics() {
  const DiagnosticDataType type = item_->diagnosticType();
  // Registration runs on a transaction's error path: a type without a word is
  // reported and registers nothing, and nothing is thrown.
  if (!ZENT_CHECK(logger(), diagnosticTypeToString.count(type) > 0, "Unhandled diagnostic type")) return;
  // at() cannot throw here, because the check above has already returned for a type missing from
  // the map.
  registerMetric(errors_, pathPrefix(diagnosticTypeToString.at(type)) + "Errors per Minute");
}

void DiagnosticMetric::unregisterMetrics() { unregisterMetric(errors_); }

void DiagnosticMetric::reportMetrics(MetricDataRequest& request) { errors_.rollUp(request); }

void DiagnosticMetric::recordErrors(std::int64_t count) {
  // Registration is tried on every record, so an item whose id arrives late is picked up by the
  // next record after that.
  registerLazily();
  errors_.add(count);
}

TrackedObjectMetrics::TrackedObjectMetrics(MetricRegistry& registry, DiagnosticDataInfo& item)
    : DiagnosticMetric(registry, item),
      instanceCount_(rateCounter(registry.logger())),
      shallowSize_(rateCounter(registry.logger())) {}

TrackedObjectMetrics::~TrackedObjectMetrics() {
  // instanceCount_ and shallowSize_ are gone by the time the base destructor runs, so they have to
  // be unregistered here.
  if (registered_) {
    TrackedObjectMetrics::unregisterMetrics();
    // Tells the base destructor, which runs next, that errors_ has been unregistered already.
    registered_ = false;
  }
}

void TrackedObjectMetrics::registerMetrics() {
  DiagnosticMetric::registerMetrics();
  // The item ends up under two heads: for id 12 the errors go under "OIT:12" and these two under
  // "Tracked Object:12".
  const std::string prefix = pathPrefix(kTrackedObjectHead);
  registerMetric(instanceCount_, prefix + "Instance Count");
  registerMetric(shallowSize_, prefix + "Shallow Size");
}

void TrackedObjectMetrics::unregisterMetrics() {
  DiagnosticMetric::unregisterMetrics();
  unregisterMetric(instanceCount_);
  unregisterMetric(shallowSize_);
}

void TrackedObjectMetrics::reportMetrics(MetricDataRequest& request) {
  // The errors metric is registered with the item's others but not sent.
  instanceCount_.rollUp(request);
  shallowSize_.rollUp(request);
}

void TrackedObjectMetrics::record(std::int64_t instanceCount, std::int64_t shallowSize) {
  registerLazily();
  instanceCount_.add(instanceCount);
  shallowSize_.add(shallowSize);
}

// Registration and reporting are virtual and work through the returned base pointer, but record
// exists only on TrackedObjectMetrics, so callers that track instances need that type.
std::unique_ptr<DiagnosticMetric> makeDiagnosticMetric(MetricRegistry& registry, DiagnosticDataInfo& item) {
  if (item.diagnosticType() == DiagnosticDataType::TRACKED_OBJECT) {
    return std::make_unique<TrackedObjectMetrics>(registry, item);
  }
  return std::make_unique<DiagnosticMetric>(registry, item);
}

InfoPointMetrics::InfoPointMetrics(MetricRegistry& registry, std::int64_t id) : AppAgentMetrics(registry), id_(id) {}

InfoPointMetrics::~InfoPointMetrics() { unregisterIfRegistered(); }

// The id is fixed at construction, so the path is complete from the start and registration has
// nothing to wait for.
void InfoPointMetrics::writePath(std::string& out) const {
  out += "BTM|IPs|IP:";
  appendNumber(out, id_);
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
