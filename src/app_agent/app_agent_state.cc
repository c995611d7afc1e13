#include "app_agent/app_agent_state.h"

#include <utility>

#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "agent/process_info.h"
#include "agent/scheduler.h"
#include "app_agent/app_agent_delegate.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/diagnostics/instance_tracker.h"
#include "app_agent/error_registry.h"
#include "app_agent/eum_config.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/info_point_registry.h"
#include "app_agent/operations_manager.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/top_summary_stats_collector.h"
#include "app_agent/transactions/transaction_limits.h"

namespace zent {
namespace agent {

AppAgentState::AppAgentState(AppAgentInfo& agentInfo, Logger& logger, AppAgentDelegate& delegate,
                             bool analyticsConfigured, std::shared_ptr<DeferredReleaseQueue> releaseQueue)
    : AgentState(std::make_unique<http::AppAgentControllerSession>(logger), logger),
      appSession_(&static_cast<http::AppAgentControllerSession&>(controllerSession())),
      delegate_(&delegate),
      releaseQueue_(std::move(releaseQueue)),
      agentInfo_(&agentInfo),
      scheduler_(std::make_unique<Scheduler>(false)),
      transactionLimits_(std::make_unique<TransactionLimits>(nodePropertiesManager())),
      errorRegistry_(std::make_unique<ErrorRegistry>(logger)),
      operationsManager_(std::make_unique<OperationsManager>(logger)),
      dataFilters_(std::make_unique<DataFilterSet>(logger)),
      processInfo_(std::make_unique<ProcessInfo>(ProcessInfo::collect(logger))),
      analyticsConfigured_(analyticsConfigured) {
  // The members that need the state, or a member built before them.
  snapshotManager_ = std::make_unique<SnapshotManager>(*this, *appSession_, *processInfo_);
  diagnosticRegistry_ = std::make_unique<DiagnosticRegistry>(*this, *appSession_, *snapshotManager_);
  topSummaryStatsCollector_ = std::make_unique<TopSummaryStatsCollector>(*this);
  backendResolutionQueue_ = std::make_unique<BackendResolutionQueue>(logger);
  backendRegistry_ =
      std::make_unique<BackendRegistry>(*this, initialConfigUpdateReceivedFlag(), *backendResolutionQueue_);
  eumConfig_ = std::make_unique<EumConfig>(logger);
  federationRegistry_ = std::make_unique<FederationRegistry>(*this);
  instanceTracker_ = std::make_unique<InstanceTracker>(*this, *diagnosticRegistry_);
  infoPointRegistry_ = std::make_unique<InfoPointRegistry>(logger, metricRegistry());

  scheduler_->start();

  ZENT_LOG(logger, kChannelEnv, LogLevel::INFO, "Instrumenting process %1% with working directory %2%",
           processInfo_->processId(), processInfo_->workingDirectory());
  ZENT_LOG(logger, kChannelEnv, LogLevel::INFO, "Running on OS: %1% (version %2%), CPU architecture %3%",
           processInfo_->osName(), processInfo_->osVersion(), processInfo_->osArch());
}

AppAgentState::~AppAgentState() {
  // The slow-request timer stays registered with the scheduler after its
  // checker goes: no timed action may run while the members are released.
  scheduler_->stop();
}

void AppAgentState::collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) {
  backendRegistry_->collectMetricContainers(containers);
  diagnosticRegistry_->collectMetricContainers(containers);
  metricRegistry().collectMetricContainers(containers);
  infoPointRegistry_->collectMetricContainers(containers);
}

bool AppAgentState::hasObjectsToRegister() const {
  if (!objectsRegistered_) return true;
  return backendRegistry_->hasObjectsToRegister() || diagnosticRegistry_->hasQueuedRegistrations() ||
         backendResolutionQueue_->queuedCount() > 0 || federationRegistry_->hasPendingBackends() ||
         federationRegistry_->hasPendingEntities();
}

}  // namespace agent
}  // namespace zent
