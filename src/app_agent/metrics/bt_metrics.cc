/*
 * Keeps the metrics of a business transaction apart by where its calls came from, and builds the
 * metric path from that key. Recording first tries to register, then feeds the call metrics, the
 * percentiles or the slow counts. These three groups share one name prefix and are registered,
 * reported and unregistered together. The percentile group can be replaced while the container is
 * in use, and then has to catch up on registration by itself.
 */
#include "app_agent/metrics/bt_metrics.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "DtoBase.pb.h"
#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"

namespace zent {
namespace agent {
namespace metrics {

namespace {

// Mixes one value into the running seed. The seed's own shifted bits take part, so the order of
// the calls affects the result.
void hashInto(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::string BTMetricsKey::text() const {
  return formatLog("AppId %1%, continuing %2%, crossApp %3%, federatedApp %4%, addId %5%", appId, continuing,
                   crossApp, federatedApp, addId);
}

std::size_t BTMetricsKeyHash::operator()(const BTMetricsKey& key) const {
  std::hash<std::string> hashText;
  std::hash<std::int64_t> hashNumber;
  std::size_t seed = hashNumber(key.appId);
  // Each flag has its own bit, so every combination gives a different number: continuing and
  // crossApp together give 3, federatedApp alone gives 4.
  hashInto(seed, (key.continuing ? 1u : 0u) | (key.crossApp ? 2u : 0u) | (key.federatedApp ? 4u : 0u));
  hashInto(seed, hashNumber(key.addId));
  // Hashes the same hop fields that operator== compares. Equal keys must give equal hashes, so a
  // field that equality ignores must not be added here.
  for (const MetricPathHop& hop : key.exitChain) {
    hashInto(seed, hashText(hop.component));
    hashInto(seed, hashText(hop.destination));
    hashInto(seed, hashText(hop.exitType));
    for (std::int64_t id : hop.threadTaskIds) hashInto(seed, hashNumber(id));
  }
  return seed;
}

// A hop with component 5, thread task 8, exit type HTTP and destination 6 becomes
// "|Component:5|Th:8|Exit Call:HTTP|To:6". One hop without destination and exit type makes the
// result false, even if later hops have them; an empty chain gives true.
bool appendExitChain(std::string& out, const std::vector<MetricPathHop>& chain) {
  bool everyHopLeadsOn = true;
  for (const MetricPathHop& hop : chain) {
    out += "|Component:";
    out += hop.component;
    for (std::int64_t id : hop.threadTaskIds) {
      out += "|Th:";
      appendNumber(out, id);
    }
    if (!hop.destination.empty() || !hop.exitType.empty()) {
      out += "|Exit Call:";
      out += hop.exitType;
      out += "|To:";
      out += hop.destination;
    } else {
      everyHopLeadsOn = false;
    }
  }
  return everyHopLeadsOn;
}

BTMetrics::BTMetrics(BusinessTransactionInfo& businessTransaction, const BTMetricsKey& key)
    : AppAgentMetrics(businessTransaction.metricRegistry()),
      businessTransaction_(&businessTransaction),
      key_(key),
      slow_(businessTransaction.metricRegistry()),
      percentiles_(std::make_unique<PercentileMetrics>(businessTransaction.metricRegistry(),
                                                       std::vector<std::uint16_t>{kDefaultPercentile})) {}

// slow_ and percentiles_ still exist at this point; they are destroyed only after this body has
// run.
BTMetrics::~BTMetrics() { unregisterIfRegistered(); }

bool BTMetrics::canRegister() { return businessTransaction_->hasBtId(); }

void BTMetrics::registerMetricsUnder(const std::string& prefix) {
  AppAgentMetrics::registerMetricsUnder(prefix);
  slow_.setNamePrefix(prefix);
  slow_.ensureRegistered();
  percentiles_->setNamePrefix(prefix);
  percentiles_->ensureRegistered();
}

void BTMetrics::unregisterMetrics() {
  AppAgentMetrics::unregisterMetrics();
  slow_.unregisterIfRegistered();
  percentiles_->unregisterIfRegistered();
}

void BTMetrics::reportMetrics(MetricDataRequest& request) {
  AppAgentMetrics::reportMetrics(request);
  slow_.reportMetrics(request);
  percentiles_->reportMetrics(request);
}

void BTMetrics::writePath(std::string& out) const {
  out += "BTM|BTs|BT:";
  appendNumber(out, businessTransaction_->getId());
  const std::int64_t componentId = registry().nodeIdentity().componentId;
  // The path takes one of three forms: a transaction that starts here names this component, one
  // from another application or a federated one names only the last upstream hop, and any other
  // continued one writes its whole chain.
  if (!key_.continuing) {
    out += "|Component:";
    appendNumber(out, componentId);
  } else if (key_.crossApp || key_.federatedApp) {
    // back() on an empty vector is undefined, so without a chain the path ends after the
    // transaction id.
    if (key_.exitChain.empty()) return;
    const MetricPathHop& last = key_.exitChain.back();
    out += "|Component:";
    appendNumber(out, componentId);
    out += "|Exit Call:";
    out += last.exitType;
    // crossApp is tested first and wins when both flags are set.
    if (key_.crossApp) {
      out += "|From:App:";
      appendNumber(out, key_.appId);
      out += "|From:";
      out += last.component;
    } else {
      out += "|From:ExApp:";
      appendNumber(out, businessTransaction_->federatedApplicationId());
      out += "|From:ExComp:";
      appendNumber(out, businessTransaction_->federatedComponentId());
    }
    // Leaves before the "|Th:" part, so addId does not show in paths of this form.
    return;
  } else if (appendExitChain(out, key_.exitChain)) {
    out += "|Component:";
    appendNumber(out, componentId);
  }
  if (key_.addId != -1) {
    out += "|Th:";
    appendNumber(out, key_.addId);
  }
}

void BTMetrics::recordCall(std::int64_t ms) {
  registerLazily();
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE, "BT Metric key %1% ART %2%", key_.text(), ms);
  AppAgentMetrics::recordCall(ms);
  percentiles_->record(ms);
}

void BTMetrics::recordCalls(std::int64_t ms, std::int64_t count) {
  registerLazily();
  AppAgentMetrics::recordCalls(ms, count);
  percentiles_->recordTimes(ms, count);
}

void BTMetrics::recordRequestClass(std::int32_t requestClass) {
  registerLazily();
  slow_.record(requestClass);
}

double BTMetrics::errorPercentage() const {
  const std::int64_t calls = callCount();
  // The cast comes before the division because whole numbers would cut the fraction off: 3 errors
  // in 12 calls give 25, not 0. No calls give 0 instead of a division by zero.
  return calls == 0 ? 0.0 : static_cast<double>(errorCount()) / static_cast<double>(calls) * 100.0;
}

double BTMetrics::slowPercentage() const {
  const std::int64_t calls = callCount();
  return calls == 0 ? 0.0 : static_cast<double>(slow_.total()) / static_cast<double>(calls) * 100.0;
}

void BTMetrics::parsePercentileConfiguration(
    const com::corvanthine::ee::dto::pb::PercentileConfiguration& configuration) {
  std::vector<std::uint16_t> percentiles;
  if (configuration.enabled()) {
    for (const float value : configuration.percentilevalues()) {
      const double v = value;
      // Only warns; the value is still rounded and used, so 99.5 is reported and becomes 100. The
      // tolerance of 0.001 lets tiny float errors pass silently.
      if (std::isfinite(v) && std::fabs(v - std::trunc(v)) > 0.001) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
                 "Loss of precision, only integer percentile values suppported");
      }
      // The controller sends floats: a value that is not a number, or that
      // rounds outside 0 to 100, is dropped before it becomes an integer.
      const double rounded = std::round(v);
      // Written as a negation so that NaN, which fails both comparisons, is dropped too. The cast
      // below needs a value in range.
      if (!(rounded >= 0.0 && rounded <= 100.0)) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Ignored percentile value %1% (cannot exceed 100)", rounded);
        continue;
      }
      percentiles.push_back(static_cast<std::uint16_t>(rounded));
    }
    // unique removes only neighbouring duplicates, so the sort has to come first: 99, 50, 99
    // becomes 50, 99.
    std::sort(percentiles.begin(), percentiles.end());
    percentiles.erase(std::unique(percentiles.begin(), percentiles.end()), percentiles.end());
  }
  // The new object starts from the list alone; samples held by the old one are not handed over. A
  // disabled configuration arrives here with an empty list.
  percentiles_ = std::make_unique<PercentileMetrics>(registry(), percentiles);
  // Lazy registration of this container runs only once: without this step
  // a configured list would never be registered, and never sent.
  if (registered_) {
    // The prefix has to be set before registration, as in registerMetricsUnder, which does not run
    // again here.
    percentiles_->setNamePrefix(metricNamePrefix());
    percentiles_->ensureRegistered();
  }
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
