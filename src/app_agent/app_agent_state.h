#pragma once

// The root of all per-agent state of the application agent. Widely included:
// every member is held through a pointer to a forward-declared class, so the
// registries' own headers stay out of sight.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/agent_state.h"
#include "app_agent/naming/naming_rule_set.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

class AnalyticsCollector;
class AppAgentDelegate;
class BackendRegistry;
class BusinessTransactionFactory;
class BackendResolutionQueue;
class BusinessTransactionRegistry;
class ExitCallFactory;
class DeferredReleaseQueue;
class ErrorRegistry;
class EumConfig;
class FederationRegistry;
class InfoPointRegistry;
class InstanceTracker;
class OperationsManager;
class Scheduler;
struct AppAgentInfo;

namespace http {
struct AppAgentControllerSession;
}  // namespace http

// Everything the application agent learned from one registration of its
// node: through the AgentState part the controller session, node identity,
// node properties and metric and event registries; beside them the scheduler
// and every registry, factory and collector the operations work on. A
// re-registration replaces the state as a whole, so rules, identifiers and
// limits start afresh; the queued data that is not tied to the registration
// goes to the new state (takeQueuedDataOf).
//
// Ownership: the agent shares the current state; transaction contexts share
// the state they were created under and keep it alive until they end;
// requests hold it weakly. The agent information, the logger and the
// delegate belong to the agent and outlive every state; the deferred release
// queue is shared with the agent and every other state of it.
//
// Threads: built, used and destroyed on the JavaScript thread. The
// scheduler's own thread runs the timed actions members register on it (the
// slow-request timer), and the naming rules are read from any thread.
// Destruction stops and joins the scheduler before any member goes, so no
// timed action runs against a destroyed member.
class AppAgentState : public AgentState, public AppAgentStateServices {
 public:
  using PocoRuleVersions = std::unordered_map<std::string, std::int64_t>;

  // Builds the whole state, starts the scheduler's thread last, then writes
  // the two environment lines on channel "env". The agent information, the
  // logger and the delegate must outlive the state. analyticsConfigured:
  // whether the analytics endpoint has a host.
  AppAgentState(AppAgentInfo& agentInfo, Logger& logger, AppAgentDelegate& delegate, bool analyticsConfigured,
                std::shared_ptr<DeferredReleaseQueue> releaseQueue);
  AppAgentState(const AppAgentState&) = delete;
  AppAgentState& operator=(const AppAgentState&) = delete;
  // Stops the scheduler, then releases the members in reverse order.
  ~AppAgentState() override;

  // Appends, after what the list holds: the transaction registry's, the
  // backend registry's, the diagnostic registry's, the custom metrics' and
  // the info points' containers.
  void collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) override;

  // Takes over the queued data of the state a re-registration replaces that
  // is not tied to its registration: the analytics events (the collectors
  // share one queue from now on, so the events of that state's transactions
  // still running come here too). Before this state is in use.
  void takeQueuedDataOf(AppAgentState& previous);

  // Whether an objects-registration request is due: always until the first
  // objects-registration answer; afterwards when any registry has something
  // queued.
  bool hasObjectsToRegister() const;

  // Orders the controller's naming rules by priority, logs them, records the
  // POCO rules, publishes the array and tells the delegate when the POCO
  // rules changed. JavaScript thread.
  void updateNamingConfiguration(std::unique_ptr<NamingRuleArr> rules, AppAgentDelegate* delegate);
  // The published naming rules, or null before the first naming
  // configuration. Any thread.
  std::shared_ptr<const NamingRules> namingRules() const { return namingRules_.load(); }
  // The POCO rules of the last naming configuration that changed them, by
  // name, with the time they were last updated.
  const PocoRuleVersions& pocoRuleVersions() const { return pocoRuleVersions_; }

  // The session seen as the application agent's.
  http::AppAgentControllerSession& appControllerSession() const override { return *appSession_; }

  // Members, in declaration order.
  AppAgentInfo& agentInfo() const override { return *agentInfo_; }
  Scheduler& scheduler() const { return *scheduler_; }
  const TransactionLimits& transactionLimits() const override { return *transactionLimits_; }
  BusinessTransactionFactory& businessTransactionFactory() const override;
  SnapshotManager& snapshotManager() const override { return *snapshotManager_; }
  DiagnosticRegistry& diagnosticRegistry() const override { return *diagnosticRegistry_; }
  TopSummaryStatsCollector& topSummaryStatsCollector() const override { return *topSummaryStatsCollector_; }
  BackendResolutionQueue& backendResolutionQueue() const override { return *backendResolutionQueue_; }
  AnalyticsCollector& analyticsCollector() const { return *analyticsCollector_; }
  BusinessTransactionRegistry& businessTransactionRegistry() const { return *businessTransactionRegistry_; }
  ExitCallFactory& exitCallFactory() const { return *exitCallFactory_; }
  BackendRegistry& backendRegistry() const { return *backendRegistry_; }
  ErrorRegistry& errorRegistry() const override { return *errorRegistry_; }
  EumConfig& eumConfig() const override { return *eumConfig_; }
  FederationRegistry& federationRegistry() const override { return *federationRegistry_; }
  OperationsManager& operationsManager() const { return *operationsManager_; }
  DataFilterSet& dataFilters() { return *dataFilters_; }
  const DataFilterSet& dataFilters() const override { return *dataFilters_; }
  const ProcessInfo& processInfo() const override { return *processInfo_; }
  InstanceTracker& instanceTracker() const { return *instanceTracker_; }
  InfoPointRegistry& infoPointRegistry() const { return *infoPointRegistry_; }
  bool objectsRegistered() const { return objectsRegistered_; }
  void setObjectsRegistered(bool registered) { objectsRegistered_ = registered; }
  bool analyticsConfigured() const { return analyticsConfigured_; }

  // AppAgentStateServices
  AgentState& agentState() const override { return const_cast<AppAgentState&>(*this); }

  AppAgentDelegate& delegate() const { return *delegate_; }
  DeferredReleaseQueue& releaseQueue() const { return *releaseQueue_; }

 private:
  // Not members of the table: where the state was built from.
  http::AppAgentControllerSession* appSession_;  // owned by the AgentState part
  AppAgentDelegate* delegate_;
  std::shared_ptr<DeferredReleaseQueue> releaseQueue_;  // outlives the scheduler

  AppAgentInfo* agentInfo_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<TransactionLimits> transactionLimits_;
  std::unique_ptr<BusinessTransactionFactory> businessTransactionFactory_;
  std::unique_ptr<SnapshotManager> snapshotManager_;
  std::unique_ptr<DiagnosticRegistry> diagnosticRegistry_;
  std::unique_ptr<TopSummaryStatsCollector> topSummaryStatsCollector_;
  std::unique_ptr<BackendResolutionQueue> backendResolutionQueue_;
  std::unique_ptr<AnalyticsCollector> analyticsCollector_;  // the registry's analytics hand-over
  std::unique_ptr<BusinessTransactionRegistry> businessTransactionRegistry_;
  std::unique_ptr<ExitCallFactory> exitCallFactory_;  // takes the registries before it
  std::unique_ptr<BackendRegistry> backendRegistry_;
  std::unique_ptr<ErrorRegistry> errorRegistry_;
  std::unique_ptr<EumConfig> eumConfig_;
  std::unique_ptr<FederationRegistry> federationRegistry_;
  std::unique_ptr<OperationsManager> operationsManager_;
  std::unique_ptr<DataFilterSet> dataFilters_;
  std::unique_ptr<ProcessInfo> processInfo_;
  std::unique_ptr<InstanceTracker> instanceTracker_;
  std::unique_ptr<InfoPointRegistry> infoPointRegistry_;
  bool objectsRegistered_ = false;
  NamingRuleSet namingRules_;
  PocoRuleVersions pocoRuleVersions_;
  bool analyticsConfigured_;
};

}  // namespace agent
}  // namespace zent
