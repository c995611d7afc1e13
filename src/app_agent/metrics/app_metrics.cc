/*
 * Adds slow-request counts to the application's call and error metrics, all under one fixed path.
 * Registration, unregistration and reporting each handle the inherited metrics first and then
 * slow_, which shares their name prefix.
 */
#include "app_agent/metrics/app_metrics.h"

namespace zent {
namespace agent {
namespace metrics {

AppMetrics::AppMetrics(MetricRegistry& registry) : AppAgentMetricsWithErrors(registry), slow_(registry) {}

// Has to happen in this destructor: once the base destructor runs, a virtual call no longer
// reaches this class's override.
AppMetrics::~AppMetrics() { unregisterIfRegistered(); }

void AppMetrics::registerMetricsUnder(const std::string& prefix) {
  AppAgentMetricsWithErrors::registerMetricsUnder(prefix);
  slow_.setNamePrefix(prefix);
  slow_.ensureRegistered();
}

void AppMetrics::unregisterMetrics() {
  AppAgentMetricsWithErrors::unregisterMetrics();
  slow_.unregisterIfRegistered();
}

void AppMetrics::reportMetrics(MetricDataRequest& request) {
  AppAgentMetricsWithErrors::reportMetrics(request);
  slow_.reportMetrics(request);
}

void AppMetrics::writePath(std::string& out) const { out += "BTM|Application Summary"; }

void AppMetrics::recordRequestClass(std::int32_t requestClass) {
  registerLazily();
  slow_.record(requestClass);
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
