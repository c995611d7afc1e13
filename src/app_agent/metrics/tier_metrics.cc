/*
 * Keeps the metrics of a tier, or of one of its callers, and carries a nested set of slow-call
 * counters through the same registration, reporting and removal. The path identifies the instance,
 * and the subclass extends the tier's path with the caller's origin.
 */
#include "app_agent/metrics/tier_metrics.h"

#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"

namespace zent {
namespace agent {
namespace metrics {

TierMetrics::TierMetrics(MetricRegistry& registry, std::int64_t addId)
    : AppAgentMetricsWithErrors(registry), slow_(registry), addId_(addId) {}

TierMetrics::~TierMetrics() { unregisterIfRegistered(); }

// The slow counters share the prefix and must receive it before they register, as they build their
// names from it.
void TierMetrics::registerMetricsUnder(const std::string& prefix) {
  AppAgentMetricsWithErrors::registerMetricsUnder(prefix);
  slow_.setNamePrefix(prefix);
  slow_.ensureRegistered();
}

void TierMetrics::unregisterMetrics() {
  AppAgentMetricsWithErrors::unregisterMetrics();
  // Clears the nested container's own flag as well, so that the next registration registers it
  // again.
  slow_.unregisterIfRegistered();
}

void TierMetrics::reportMetrics(MetricDataRequest& request) {
  AppAgentMetricsWithErrors::reportMetrics(request);
  slow_.reportMetrics(request);
}

void TierMetrics::writePath(std::string& out) const {
  out += "BTM|Application Summary|Component:";
  appendNumber(out, registry().nodeIdentity().componentId);
  // Component 7 with addId 12 ends in "Component:7|Th:12"; with -1 it ends in "Component:7".
  if (addId_ != -1) {
    out += "|Th:";
    appendNumber(out, addId_);
  }
}

void TierMetrics::recordRequestClass(std::int32_t requestClass) {
  // Registration is tried first, because slow_ does not register itself when it records.
  registerLazily();
  slow_.record(requestClass);
}

TierIncomingExitCallMetrics::TierIncomingExitCallMetrics(MetricRegistry& registry, std::int32_t originKind,
                                                         const std::string& exitType, std::int64_t originAppId,
                                                         const std::string& originComponent)
    : TierMetrics(registry, -1),
      originKind_(originKind),
      exitType_(exitType),
      originAppId_(originAppId),
      originComponent_(originComponent) {}

void TierIncomingExitCallMetrics::writePath(std::string& out) const {
  TierMetrics::writePath(out);
  out += "|Exit Call:";
  out += exitType_;
  // Kind 1 with application 5 and component "9" adds "|From:App:5|From:9"; kind 0 leaves the
  // application id out. Any other value ends the path after the exit type.
  switch (originKind_) {
    case ORIGIN_SAME_APPLICATION:
      out += "|From:";
      out += originComponent_;
      break;
    case ORIGIN_OTHER_APPLICATION:
      out += "|From:App:";
      appendNumber(out, originAppId_);
      out += "|From:";
      out += originComponent_;
      break;
    case ORIGIN_FEDERATED_APPLICATION:
      out += "|From:ExApp:";
      appendNumber(out, originAppId_);
      out += "|From:ExComp:";
      out += originComponent_;
      break;
    default:
      break;
  }
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
