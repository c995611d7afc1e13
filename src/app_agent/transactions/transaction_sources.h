#pragma once

// What business transactions and their contexts read of the transaction
// registry and of the application agent state. The registry and the state
// root implement these interfaces; a transaction keeps a plain pointer to its
// registry (which outlives it), a context shares the state by shared_ptr.
// Doubles of both live under tests/support.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "agent/logger.h"

namespace zent {
namespace agent {

namespace metrics {
class MetricRegistry;
}  // namespace metrics

class AgentState;
class BackendResolutionQueue;
class BusinessTransaction;
class BusinessTransactionContext;
class BusinessTransactionFactory;
class DataFilterSet;
class DiagnosticRegistry;
class EumConfig;
class ErrorRegistry;
class FederationRegistry;
class ProcessInfo;
class SnapshotManager;
class SnapshotOverflowHandler;
class TopSummaryStatsCollector;
class TransactionLimits;
struct AppAgentInfo;
enum class UserExperience : std::int32_t;

namespace http {
struct AppAgentControllerSession;
}  // namespace http

// What the registry keeps of one HTTP data-gatherer configuration of the
// controller.
struct HttpDataGathererConfig {
  std::set<std::string> parameterNames;
  std::set<std::string> cookieNames;
  std::set<std::string> headerNames;
  std::set<std::string> sessionKeys;
  bool gatherUrl = false;
  bool enabledForApm = false;
  bool enabledForAnalytics = false;
};

// The HTTP data-gatherer configurations by id.
using HttpDataGathererConfigs = std::unordered_map<std::int64_t, HttpDataGathererConfig>;

// The agent state root as the transactions see it: the agent core's state and
// the application agent's parts that transactions read or feed.
class AppAgentStateServices {
 public:
  virtual ~AppAgentStateServices() = default;

  virtual AgentState& agentState() const = 0;
  virtual SnapshotManager& snapshotManager() const = 0;
  virtual DiagnosticRegistry& diagnosticRegistry() const = 0;
  virtual TopSummaryStatsCollector& topSummaryStatsCollector() const = 0;
  virtual const ProcessInfo& processInfo() const = 0;
  // The sensitive-data filters and the live transaction limits; a context
  // and its exit calls read them even before a transaction is bound.
  virtual const DataFilterSet& dataFilters() const = 0;
  virtual const TransactionLimits& transactionLimits() const = 0;

  // What the business-transaction registry reaches at use (the state may
  // build them after the registry): the context factory, the federation
  // registry, the self-resolution queue of backends, the EUM configuration
  // and the agent information (the default transaction's entry-point type is
  // its agent kind).
  virtual BusinessTransactionFactory& businessTransactionFactory() const = 0;
  virtual FederationRegistry& federationRegistry() const = 0;
  virtual BackendResolutionQueue& backendResolutionQueue() const = 0;
  virtual EumConfig& eumConfig() const = 0;
  virtual const AppAgentInfo& agentInfo() const = 0;

  // What a context's error reports and end-user-monitoring fields read: the
  // error configuration, the agent information (its agent type), the
  // controller session (whether it takes stack traces as diagnostics of their
  // own) and the EUM configuration with its client request counter.
  virtual const ErrorRegistry& errorRegistry() const = 0;
  virtual const http::AppAgentControllerSession& appControllerSession() const = 0;
};

// The business-transaction registry as its transactions and their contexts
// see it. All operations run on the JavaScript thread, except
// snapshotOverflowHandler, which the slow-request timer also reaches from the
// scheduler thread (the handler's counters are atomic).
class RegistryServices {
 public:
  virtual ~RegistryServices() = default;

  virtual Logger& logger() const = 0;
  virtual AppAgentStateServices& appAgentState() const = 0;
  // The metric registry of the agent state.
  virtual metrics::MetricRegistry& metricRegistry() const = 0;
  // The agent state's snapshot manager.
  virtual SnapshotManager& snapshotManager() const = 0;

  // Snapshot admission: the concurrent-snapshot limits.
  virtual SnapshotOverflowHandler& snapshotOverflowHandler() const = 0;

  // The HTTP data-gatherer configurations in force, never changed once
  // made: a walk that holds them keeps them whatever configuration arrives
  // meanwhile.
  virtual std::shared_ptr<const HttpDataGathererConfigs> httpDataGathererConfigs() const = 0;

  // Whether the node runs in development mode.
  virtual bool developmentMode() const = 0;

  // The registry's share of a finished request's metrics.
  virtual void recordApplicationMetrics(std::int64_t timeTakenMs, UserExperience requestClass, std::int64_t errors,
                                        std::int64_t httpErrors) = 0;
  virtual void recordTierMetrics(std::int64_t timeTakenMs, UserExperience requestClass, std::int64_t errors,
                                 std::int64_t httpErrors, std::int64_t threadTaskId) = 0;
  virtual void recordTierExitCallMetrics(std::int64_t upstreamAppId, const std::string& upstreamComponent,
                                         std::int64_t timeTakenMs, UserExperience requestClass,
                                         std::int64_t errors, std::int64_t httpErrors) = 0;

  // A pending transaction that took its id from an incoming header.
  virtual void promotePendingTransaction(BusinessTransaction& transaction) = 0;

  // Makes sure the tier exit-call metrics of a thread task exist (-1: none);
  // called when an exit call is created.
  virtual void ensureThreadTaskMetrics(std::int64_t threadTaskId) = 0;
};

// Where a finished transaction goes for analytics: the registry hands every
// stopped context over once its stop has completed.
class TransactionAnalytics {
 public:
  virtual ~TransactionAnalytics() = default;
  virtual void recordTransaction(BusinessTransactionContext& context) = 0;
};

}  // namespace agent
}  // namespace zent
