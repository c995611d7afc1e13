#pragma once

// Doubles of what business transactions and their contexts read of the agent
// state and of the transaction registry. The state double builds the real
// parts (a test agent state on a settable clock, its application controller
// session, process information, snapshot manager, diagnostic registry and top
// summary statistics collector, sensitive-data filters with none set,
// transaction limits over its node properties, federation registry, backend
// resolution queue, EUM configuration and a factory of test contexts); the
// registry double owns a real snapshot
// overflow handler and answers everything else from plain settable fields,
// recording every metric it is handed and every transaction promoted to it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/process_info.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/error_registry.h"
#include "app_agent/eum_config.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "app_agent/top_summary_stats_collector.h"
#include "app_agent/transactions/transaction_limits.h"
#include "app_agent/transactions/transaction_sources.h"
#include "support/test_agent_state.h"
#include "support/test_business_transaction_context.h"

namespace zent {
namespace testing {

class TestAppAgentState : public agent::AppAgentStateServices {
 public:
  explicit TestAppAgentState(agent::Logger& logger)
      : TestAppAgentState(logger, std::make_unique<agent::http::AppAgentControllerSession>(logger)) {}

  agent::AgentState& agentState() const override { return agentState_; }
  agent::SnapshotManager& snapshotManager() const override { return snapshotManager_; }
  agent::DiagnosticRegistry& diagnosticRegistry() const override { return diagnosticRegistry_; }
  agent::TopSummaryStatsCollector& topSummaryStatsCollector() const override { return topSummary_; }
  const agent::ProcessInfo& processInfo() const override { return processInfo_; }
  const agent::DataFilterSet& dataFilters() const override { return dataFilters_; }
  const agent::TransactionLimits& transactionLimits() const override { return transactionLimits_; }
  agent::BusinessTransactionFactory& businessTransactionFactory() const override { return factory_; }
  agent::FederationRegistry& federationRegistry() const override { return federationRegistry_; }
  agent::BackendResolutionQueue& backendResolutionQueue() const override { return resolutionQueue_; }
  agent::EumConfig& eumConfig() const override { return eumConfig_; }
  const agent::AppAgentInfo& agentInfo() const override { return agentInfo_; }
  const agent::ErrorRegistry& errorRegistry() const override { return errorRegistry_; }
  const agent::http::AppAgentControllerSession& appControllerSession() const override { return *session_; }

  // To configure: the error rules, the agent information (agent kind
  // "NODEJS_WEB", agent type "NODEJS_APP_AGENT") and the EUM configuration.
  agent::ErrorRegistry& mutableErrorRegistry() { return errorRegistry_; }
  agent::AppAgentInfo& mutableAgentInfo() { return agentInfo_; }
  TestBusinessTransactionFactory& testFactory() const { return factory_; }

  TestAgentState& testState() const { return agentState_; }
  // The filters, to configure them (DataFilterSet::reset).
  agent::DataFilterSet& filters() { return dataFilters_; }
  agent::http::AppAgentControllerSession& session() const { return *session_; }
  // The session's wall clock, in milliseconds since the Unix epoch.
  void setNow(std::int64_t millis) { agentState_.setNow(millis); }

 private:
  TestAppAgentState(agent::Logger& logger, std::unique_ptr<agent::http::AppAgentControllerSession> session)
      : session_(session.get()),
        agentState_(logger, std::move(session)),
        processInfo_(agent::ProcessInfo::collect(logger)),
        snapshotManager_(agentState_, *session_, processInfo_),
        diagnosticRegistry_(agentState_, *session_, snapshotManager_),
        topSummary_(agentState_),
        dataFilters_(logger),
        transactionLimits_(agentState_.nodePropertiesManager()),
        federationRegistry_(agentState_),
        resolutionQueue_(logger),
        errorRegistry_(logger),
        eumConfig_(logger) {
    agentInfo_.agentKind = "NODEJS_WEB";
    agentInfo_.agentType = "NODEJS_APP_AGENT";
  }

  agent::http::AppAgentControllerSession* session_;
  mutable TestAgentState agentState_;
  agent::ProcessInfo processInfo_;
  mutable agent::SnapshotManager snapshotManager_;
  mutable agent::DiagnosticRegistry diagnosticRegistry_;
  mutable agent::TopSummaryStatsCollector topSummary_;
  agent::DataFilterSet dataFilters_;
  agent::TransactionLimits transactionLimits_;
  mutable TestBusinessTransactionFactory factory_;
  mutable agent::FederationRegistry federationRegistry_;
  mutable agent::BackendResolutionQueue resolutionQueue_;
  agent::ErrorRegistry errorRegistry_;
  mutable agent::EumConfig eumConfig_;
  agent::AppAgentInfo agentInfo_;
};

class FakeRegistryServices : public agent::RegistryServices {
 public:
  // One call of the registry's metric recording: "application", "tier" or
  // "tierExitCall".
  struct RecordedMetrics {
    std::string_view what;  // a literal
    std::int64_t timeTakenMs;
    agent::UserExperience requestClass;
    std::int64_t errors;
    std::int64_t httpErrors;
    std::int64_t threadTaskId;        // tier only, else -1
    std::int64_t upstreamAppId;       // tier exit calls only, else -1
    std::string upstreamComponent;    // tier exit calls only
  };

  explicit FakeRegistryServices(TestAppAgentState& state)
      : state_(&state), overflowHandler_(state.agentState(), state.snapshotManager()) {}

  agent::Logger& logger() const override { return state_->agentState().logger(); }
  agent::AppAgentStateServices& appAgentState() const override { return *state_; }
  agent::metrics::MetricRegistry& metricRegistry() const override { return state_->agentState().metricRegistry(); }
  agent::SnapshotManager& snapshotManager() const override { return state_->snapshotManager(); }
  agent::SnapshotOverflowHandler& snapshotOverflowHandler() const override { return overflowHandler_; }

  // A copy of `gatherers` as they are now.
  std::shared_ptr<const agent::HttpDataGathererConfigs> httpDataGathererConfigs() const override {
    return std::make_shared<const agent::HttpDataGathererConfigs>(gatherers);
  }

  bool developmentMode() const override { return devMode; }

  // Each recording is filled in place (the double stands in for the
  // registry's recording and should cost little beside the context).
  void recordApplicationMetrics(std::int64_t timeTakenMs, agent::UserExperience requestClass, std::int64_t errors,
                                std::int64_t httpErrors) override {
    record("application", timeTakenMs, requestClass, errors, httpErrors);
  }
  void recordTierMetrics(std::int64_t timeTakenMs, agent::UserExperience requestClass, std::int64_t errors,
                         std::int64_t httpErrors, std::int64_t threadTaskId) override {
    record("tier", timeTakenMs, requestClass, errors, httpErrors).threadTaskId = threadTaskId;
  }
  void recordTierExitCallMetrics(std::int64_t upstreamAppId, const std::string& upstreamComponent,
                                 std::int64_t timeTakenMs, agent::UserExperience requestClass, std::int64_t errors,
                                 std::int64_t httpErrors) override {
    RecordedMetrics& r = record("tierExitCall", timeTakenMs, requestClass, errors, httpErrors);
    r.upstreamAppId = upstreamAppId;
    r.upstreamComponent = upstreamComponent;
  }

  void promotePendingTransaction(agent::BusinessTransaction& transaction) override {
    promoted.push_back(&transaction);
  }
  void ensureThreadTaskMetrics(std::int64_t threadTaskId) override { ensuredThreadTasks.push_back(threadTaskId); }

  agent::HttpDataGathererConfigs gatherers;
  bool devMode = false;
  std::vector<RecordedMetrics> recorded;
  std::vector<agent::BusinessTransaction*> promoted;
  std::vector<std::int64_t> ensuredThreadTasks;

 private:
  RecordedMetrics& record(std::string_view what, std::int64_t timeTakenMs, agent::UserExperience requestClass,
                          std::int64_t errors, std::int64_t httpErrors) {
    RecordedMetrics& r = recorded.emplace_back();
    r.what = what;
    r.timeTakenMs = timeTakenMs;
    r.requestClass = requestClass;
    r.errors = errors;
    r.httpErrors = httpErrors;
    r.threadTaskId = -1;
    r.upstreamAppId = -1;
    return r;
  }

  TestAppAgentState* state_;
  mutable agent::SnapshotOverflowHandler overflowHandler_;
};

}  // namespace testing
}  // namespace zent
