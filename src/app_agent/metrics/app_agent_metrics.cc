/*
 * Implements the call, error and response time metrics shared by the measured things, plus a
 * variant with counters for kinds of error. Each recording method first tries to register the
 * metrics and then adds its sample. Registration asks the subclass for its path, builds one prefix
 * and registers every metric under it. Reporting rolls up each metric into the upload request.
 */
#include "app_agent/metrics/app_agent_metrics.h"

#include "agent/metrics/metric_registry.h"

namespace zent {
namespace agent {
namespace metrics {

namespace {

// Calls and error counts: summed per minute, a rate across the cluster.
MetricDefinition rateCounter(Logger& logger) {
  return MetricDefinition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::COLLECTIVE,
                          MetricHoleHandlingType::RATE_COUNTER, MetricAggregatorType::SUM, logger);
}

}  // namespace

// Response time is averaged where the two counters are summed, and rolls up as INDIVIDUAL rather
// than COLLECTIVE.
AppAgentMetrics::AppAgentMetrics(MetricRegistry& registry)
    : LazyMetricContainer(registry),
      calls_(rateCounter(registry.logger())),
      errors_(rateCounter(registry.logger())),
      responseTime_(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                    MetricHoleHandlingType::REGULAR_COUNTER, MetricAggregatorType::AVERAGE, registry.logger()) {}

// The separator is added even when the name prefix is empty: path "BTM|Application Summary" gives
// "BTM|Application Summary|", and the first metric becomes "BTM|Application Summary|Calls per
// Minute". It calls the pure virtual writePath, so it must not run from this class's constructor
// or destructor.
std::string AppAgentMetrics::metricNamePrefix() const {
  std::string prefix;
  writePath(prefix);
  prefix += '|';
  writeNamePrefix(prefix);
  return prefix;
}

// registerMetricsUnder is virtual, so this one call also registers what a subclass adds, under the
// same prefix.
void AppAgentMetrics::registerMetrics() { registerMetricsUnder(metricNamePrefix()); }

void AppAgentMetrics::registerMetricsUnder(const std::string& prefix) {
  registerMetric(calls_, prefix + "Calls per Minute");
  registerMetric(errors_, prefix + "Errors per Minute");
  registerMetric(responseTime_, prefix + "Average Response Time (ms)");
}

// Mirrors registerMetricsUnder: a metric added there needs its line here and in reportMetrics too.
void AppAgentMetrics::unregisterMetrics() {
  unregisterMetric(calls_);
  unregisterMetric(errors_);
  unregisterMetric(responseTime_);
}

void AppAgentMetrics::reportMetrics(MetricDataRequest& request) {
  calls_.rollUpIfNotEmpty(request);
  errors_.rollUpIfNotEmpty(request);
  responseTime_.rollUpIfNotEmpty(request);
}

void AppAgentMetrics::recordCall(std::int64_t ms) {
  registerLazily();
  calls_.add(1);
  responseTime_.add(ms);
}

// addTimes takes the value first and the repetitions second, so the arguments swap places. For 10
// calls of 20 ms, calls_ gets the value 10 once and responseTime_ gets 20 ten times, which weights
// the average by calls.
void AppAgentMetrics::recordCalls(std::int64_t ms, std::int64_t count) {
  registerLazily();
  calls_.addTimes(count, 1);
  responseTime_.addTimes(ms, count);
}

// Counts errors only; the failed call itself has to be recorded separately.
void AppAgentMetrics::recordErrors(std::int64_t count) {
  registerLazily();
  errors_.add(count);
}

// Looks at this class's three metrics and is not virtual, so counters added by a subclass have no
// influence on it.
bool AppAgentMetrics::isEmpty() const {
  return calls_.metric().isEmpty() && errors_.metric().isEmpty() && responseTime_.metric().isEmpty();
}

AppAgentMetricsWithErrors::AppAgentMetricsWithErrors(MetricRegistry& registry)
    : AppAgentMetrics(registry),
      httpErrorCodes_(rateCounter(registry.logger())),
      infrastructureErrors_(rateCounter(registry.logger())),
      errorPageRedirects_(rateCounter(registry.logger())) {}

bool AppAgentMetricsWithErrors::canRegister() { return registry().initialConfigUpdateReceived(); }

// The base version is called by its qualified name; an unqualified call would dispatch back here
// and recurse without end.
void AppAgentMetricsWithErrors::registerMetricsUnder(const std::string& prefix) {
  AppAgentMetrics::registerMetricsUnder(prefix);
  registerMetric(httpErrorCodes_, prefix + "HTTP Error Codes per Minute");
  registerMetric(infrastructureErrors_, prefix + "Infrastructure Errors per Minute");
  registerMetric(errorPageRedirects_, prefix + "Error Page Redirects per Minute");
}

void AppAgentMetricsWithErrors::unregisterMetrics() {
  AppAgentMetrics::unregisterMetrics();
  unregisterMetric(httpErrorCodes_);
  unregisterMetric(infrastructureErrors_);
  unregisterMetric(errorPageRedirects_);
}

void AppAgentMetricsWithErrors::reportMetrics(MetricDataRequest& request) {
  AppAgentMetrics::reportMetrics(request);
  httpErrorCodes_.rollUpIfNotEmpty(request);
  infrastructureErrors_.rollUpIfNotEmpty(request);
  errorPageRedirects_.rollUpIfNotEmpty(request);
}

// Leaves errors_ alone, so these codes do not show up in "Errors per Minute" by themselves.
void AppAgentMetricsWithErrors::recordHttpErrorCodes(std::int64_t count) {
  registerLazily();
  httpErrorCodes_.add(count);
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
