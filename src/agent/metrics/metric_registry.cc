/*
 * Tracks metrics from their first request for registration to the id the controller assigns. A
 * metric enters through registerMetric and waits in a queue that fillRegistrationRequest copies
 * into a request; processRegistrationResponse then takes it off the queue as registered or
 * blacklisted. Queued and registered metrics count together against a configurable limit, and
 * refusals for that limit are passed to the overflow handler. Custom metrics use the same path:
 * createMetric wraps one in a container and returns a handle, by which reportMetric and
 * deleteMetric find it again.
 */
#include "agent/metrics/metric_registry.h"

#include <atomic>
#include <exception>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include "AppAgentMetricRegistration.pb.h"
#include "Metrics.pb.h"
#include "agent/agent_state.h"
#include "agent/log.h"
#include "agent/metrics/metric.h"
#include "agent/metrics/metric_definition.h"
#include "agent/metrics/metric_overflow_handler.h"
#include "agent/metrics/simple_metric_container.h"

namespace zent {
namespace agent {
namespace metrics {

namespace {

// Custom-metric handles: one sequence for the process, so a handle is never
// given out twice, not even by the registry of a later agent state.
std::atomic<MetricHandle> nextMetricHandle{1};

// The text of a setting in the "Adding metric" line; a value without a name
// is written as its number.
std::string settingText(const char* name, std::int32_t value) {
  // For example, time rollup 1 is written as "SUM" and 9 as "9".
  return name != nullptr ? std::string(name) : std::to_string(value);
}

}  // namespace

const char* const MetricRegistry::kMetricLimitProperty = "zentrovalis.agent.metricLimits";

// One queued registration: the identifier sent to the controller and the
// metric it belongs to, used only as an identity (and, once the controller
// answers, to store the identifier and state).
struct PendingRegistration {
  RawMetricIdentifier identifier;
  // Not owned. The metric must be unregistered before it is destroyed, because a registration
  // response writes its id and state through this pointer.
  Metric* metric;
  // Kept for the destructor's log line, which must not touch the metric.
  std::string typeName;

  const std::string& name() const { return identifier.name(); }
};

struct ByName {};
struct ByMetric {};

// The queue has two unique hashed indexes over the same entries: by name, to match the
// controller's answers, and by metric address, to unregister without knowing the name. An insert
// that clashes on either key is refused.
class MetricRegistry::PendingRegistrations
    : public boost::multi_index_container<
          PendingRegistration,
          boost::multi_index::indexed_by<
              boost::multi_index::hashed_unique<
                  boost::multi_index::tag<ByName>,
                  boost::multi_index::const_mem_fun<PendingRegistration, const std::string&,
                                                    &PendingRegistration::name>>,
              boost::multi_index::hashed_unique<
                  boost::multi_index::tag<ByMetric>,
                  boost::multi_index::member<PendingRegistration, Metric*, &PendingRegistration::metric>>>> {};

// overflowHandler_ is built from metricLimit_, so metricLimit_ has to be declared first: members
// are initialised in declaration order, whatever the order written here.
MetricRegistry::MetricRegistry(AgentState& agentState)
    : logger_(&agentState.logger()),
      pendingRegistrations_(std::make_unique<PendingRegistrations>()),
      agentState_(&agentState),
      metricLimit_(agentState.nodePropertiesManager().registerProperty(kMetricLimitProperty, kDefaultMetricLimit)),
      overflowHandler_(agentState.addMetricOverflowHandler(agentState, metricLimit_)) {}

MetricRegistry::~MetricRegistry() {
  auto& queue = *pendingRegistrations_;
  while (!queue.empty()) {
    auto it = queue.begin();
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE, "Removing unregistered metric %1%", it->typeName);
    queue.erase(it);
  }
}

std::size_t MetricRegistry::pendingCount() const { return pendingRegistrations_->size(); }

bool MetricRegistry::hasPendingRegistrations() const { return !pendingRegistrations_->empty(); }

// The checks run in a fixed order: already queued, blacklisted name, then the limit. Success means
// only that the metric is queued; it gets its id when a response names it. Of the refusals, only
// the one for the limit is reported to the overflow handler.
bool MetricRegistry::registerMetric(MetricDefinition& definition, const std::string& name) {
  Metric* metric = &definition.metric();
  auto& byName = pendingRegistrations_->get<ByName>();
  auto queued = byName.find(name);
  if (queued == byName.end()) {
    // The same metric object queued under another name: the queue stays
    // unique on both sides.
    auto& byMetric = pendingRegistrations_->get<ByMetric>();
    auto sameMetric = byMetric.find(metric);
    // Turns the iterator of the metric index into one of the name index for the same entry, so
    // both kinds of duplicate share the branch below.
    if (sameMetric != byMetric.end()) queued = pendingRegistrations_->project<ByName>(sameMetric);
  }
  if (queued != byName.end()) {
    ZENT_LOG_LIMITED(reRegisterLog_, *logger_, kChannelAgent, LogLevel::WARN, "Attempting to re-register metric %1% (%2%, %3%)", name,
             hexId(queued->metric), hexId(metric));
    return false;
  }
  if (blacklistedMetrics_.count(name) != 0) return false;

  // Read at each call, so a changed limit applies to the next registration; metrics already queued
  // or registered stay.
  const std::int64_t limit = metricLimit_.value();
  // With a limit of 200, 150 registered and 49 queued metrics leave room for one more, and the
  // next is refused. Blacklisted metrics have left the queue and take no room.
  const std::uint64_t total = static_cast<std::uint64_t>(pendingRegistrations_->size()) +
                              static_cast<std::uint64_t>(registeredMetrics_.size());
  // A negative limit compares as a very large number and admits everything.
  if (total < static_cast<std::uint64_t>(limit)) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE,
             "Metric %1% (%2%) will be registered in next metric registration update", name, hexId(metric));
    PendingRegistration pending{RawMetricIdentifier(), metric, metric->typeName()};
    definition.fillIdentifier(pending.identifier);
    // The name is the key of the first index, so it must be set before the insert.
    pending.identifier.set_name(name);
    // This cannot clash, since both keys were looked up above and not found.
    pendingRegistrations_->insert(std::move(pending));
    return true;
  }
  overflowHandler_->setLimitReached();
  ZENT_LOG_LIMITED(refusedLog_, *logger_, kChannelAgent, LogLevel::WARN, "Metric %1% will not be registered as metric limit %2% reached",
           name, limit);
  return false;
}

void MetricRegistry::unregisterMetric(MetricDefinition& definition) { unregisterMetricObject(&definition.metric()); }

// A hit in the queue ends the call; otherwise the metric leaves the registered set, which frees a
// place under the limit. The pointer is only compared, and an unknown metric changes nothing.
void MetricRegistry::unregisterMetricObject(const Metric* metric) {
  auto& byMetric = pendingRegistrations_->get<ByMetric>();
  auto queued = byMetric.find(const_cast<Metric*>(metric));
  if (queued != byMetric.end()) {
    byMetric.erase(queued);
    return;
  }
  registeredMetrics_.erase(metric);
}

void MetricRegistry::fillRegistrationRequest(MetricRegistrationRequest& request) const {
  // The queue is left as it is: an entry stays until a response names it, so it is sent again in
  // each request built before then.
  for (const PendingRegistration& pending : *pendingRegistrations_) {
    *request.add_metricstoregister() = pending.identifier;
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "scheduling registration for metric %1%", pending.name());
  }
}

void MetricRegistry::processRegistrationResponse(const MetricRegistrationResponse& response) {
  auto& byName = pendingRegistrations_->get<ByName>();
  for (const auto& registered : response.registeredmetrics()) {
    auto queued = byName.find(registered.name());
    // The metric may have been unregistered after the request was filled; its answer is then
    // ignored, as there is no metric left to store the id in.
    if (queued == byName.end()) continue;
    Metric* metric = queued->metric;
    metric->setId(registered.id());
    metric->setState(METRIC_REGISTERED);
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "registered metric %1% with id %2% (%3%)", registered.name(),
             registered.id(), hexId(metric));
    registeredMetrics_.insert(metric);
    // Erased last, because this destroys the entry that queued refers to.
    byName.erase(queued);
  }
  for (const std::string& name : response.invalidmetrics()) {
    // Recorded even when nothing is queued under the name, so that registerMetric refuses it from
    // now on.
    blacklistedMetrics_.insert(name);
    auto queued = byName.find(name);
    if (queued == byName.end()) continue;
    // With this state the metric's roll-ups append no record, though they still clear its
    // interval.
    queued->metric->setState(METRIC_BLACKLISTED);
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "blacklisted metric %1%", name);
    byName.erase(queued);
  }
}

// Returns 0 when the metric cannot be registered. Handles start at 1, so 0 never names a metric.
// The numbers are cast unchecked, and the definition deals with values out of range.
MetricHandle MetricRegistry::createMetric(const std::string& name, std::int32_t aggregatorType,
                                          std::int32_t timeRollup, std::int32_t clusterRollup,
                                          std::int32_t holeHandling) {
  const auto aggregator = static_cast<MetricAggregatorType>(aggregatorType);
  const auto time = static_cast<MetricTimeRollupType>(timeRollup);
  const auto cluster = static_cast<MetricClusterRollupType>(clusterRollup);
  const auto hole = static_cast<MetricHoleHandlingType>(holeHandling);
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
           "Adding metric %1% with %2% aggregator, %3% time rollup, %4% cluster rollup, %5% hole handling", name,
           settingText(metricAggregatorTypeName(aggregator), aggregatorType),
           settingText(metricTimeRollupTypeName(time), timeRollup),
           settingText(metricClusterRollupTypeName(cluster), clusterRollup),
           settingText(metricHoleHandlingTypeName(hole), holeHandling));

  auto container = std::make_shared<SimpleMetricContainer>(time, cluster, hole, aggregator, *this);
  if (!registerMetric(container->definition(), name)) {
    ZENT_LOG_LIMITED(unableLog_, *logger_, kChannelAgent, LogLevel::WARN,
             "Unable to register metric %1%, attempting to report data to this metric will result in further "
             "warning messages",
             name);
    // The container was not stored, so it is released on return; registerMetric kept no pointer to
    // its metric.
    return 0;
  }
  // Taken only after registration succeeded, so a refused metric uses up no handle. Relaxed order
  // is enough because only the uniqueness of the number matters.
  const MetricHandle handle = nextMetricHandle.fetch_add(1, std::memory_order_relaxed);
  // Taken before the move below, which leaves container null. The reference stays valid because
  // the metric lives on in the container now held by the map.
  const std::string& typeName = container->definition().metric().typeName();
  customMetrics_.emplace(handle, std::move(container));
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Successfully created metric %1% with internal id %2%", typeName,
           hexId(handle));
  return handle;
}

void MetricRegistry::deleteMetric(MetricHandle handle) {
  auto found = customMetrics_.find(handle);
  if (found == customMetrics_.end()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "Attempting to delete nonexistent metric %1%", hexId(handle));
    return;
  }
  // Must come before the erase: dropping the map's reference can destroy the metric while the
  // queue or the registered set still holds its address.
  unregisterMetricObject(&found->second->definition().metric());
  customMetrics_.erase(found);
}

void MetricRegistry::reportMetric(MetricHandle handle, std::int64_t value) {
  auto found = customMetrics_.find(handle);
  // A caller that ignored the 0 from a failed createMetric ends up here, as does one that reports
  // after deleteMetric.
  if (found == customMetrics_.end()) {
    ZENT_LOG_LIMITED(invalidReportLog_, *logger_, kChannelAgent, LogLevel::ERROR, "Attempted to report data to an invalid metric with id %1%",
             hexId(handle));
    return;
  }
  // Held for the call: nothing it reaches can delete the metric under it.
  const std::shared_ptr<SimpleMetricContainer> container = found->second;
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE, "Reporting metric value %1% to metric %2%", value, hexId(handle));
  container->report(value);
}

void MetricRegistry::collectMetricContainers(std::vector<MetricContainer*>& containers) const {
  // Appends without clearing what the vector holds. The pointers do not share ownership, so they
  // must not be kept past a deleteMetric of their handle.
  for (const auto& entry : customMetrics_) containers.push_back(entry.second.get());
}

const NodeIdentity& MetricRegistry::nodeIdentity() const { return agentState_->nodeIdentity(); }

bool MetricRegistry::initialConfigUpdateReceived() const { return agentState_->initialConfigUpdateReceived(); }

}  // namespace metrics
}  // namespace agent
}  // namespace zent
