/*
 * Wires the agent's registries, factories and collectors into one object graph, and turns the
 * controller's naming rules into a sorted, published set. Construction runs in dependency order,
 * because later members receive references to earlier ones, and the scheduler is started once the
 * graph is complete and stopped before it is taken apart. In between, the state answers questions
 * that span several registries by asking each in turn. A naming update sorts the rules, compares
 * the POCO ones with the versions remembered from before, publishes the result and only then
 * notifies the delegate.
 */
#include "app_agent/app_agent_state.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Config.pb.h"
#include "agent/protobuf_util.h"

#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "agent/process_info.h"
#include "agent/scheduler.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent_delegate.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/diagnostics/instance_tracker.h"
#include "app_agent/error_registry.h"
#include "app_agent/exit_calls/exit_call_factory.h"
#include "app_agent/eum_config.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/info_point_registry.h"
#include "app_agent/operations_manager.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/top_summary_stats_collector.h"
#include "app_agent/transactions/business_transaction_factory.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "app_agent/transactions/transaction_limits.h"

namespace zent {
namespace agent {

// The base class must receive an AppAgentControllerSession, since appSession_ is a static_cast of
// that same object. The initializer list finishes before the body starts, so processInfo_ and
// dataFilters_ are ready for the body although they are declared after members that take them.
// releaseQueue must not be null, because the body dereferences it.
AppAgentState::AppAgentState(AppAgentInfo& agentInfo, Logger& logger, AppAgentDelegate& delegate,
                             bool analyticsConfigured, std::shared_ptr<DeferredReleaseQueue> releaseQueue)
    : AgentState(std::make_unique<http::AppAgentControllerSession>(logger), logger),
      appSession_(&static_cast<http::AppAgentControllerSession&>(controllerSession())),
      delegate_(&delegate),
      releaseQueue_(std::move(releaseQueue)),
      agentInfo_(&agentInfo),
      scheduler_(std::make_unique<Scheduler>(false)),
      transactionLimits_(std::make_unique<TransactionLimits>(nodePropertiesManager())),
      businessTransactionFactory_(std::make_unique<BusinessTransactionFactory>()),
      errorRegistry_(std::make_unique<ErrorRegistry>(logger)),
      operationsManager_(std::make_unique<OperationsManager>(logger)),
      dataFilters_(std::make_unique<DataFilterSet>(logger)),
      processInfo_(std::make_unique<ProcessInfo>(ProcessInfo::collect(logger))),
      analyticsConfigured_(analyticsConfigured) {
  // The members that need the state, or a member built before them.
  snapshotManager_ = std::make_unique<SnapshotManager>(*this, *appSession_, *processInfo_);
  // Takes the snapshot manager by reference, so it cannot be built earlier; the members below
  // depend on their predecessors in the same way.
  diagnosticRegistry_ = std::make_unique<DiagnosticRegistry>(*this, *appSession_, *snapshotManager_);
  topSummaryStatsCollector_ = std::make_unique<TopSummaryStatsCollector>(*this);
  backendResolutionQueue_ = std::make_unique<BackendResolutionQueue>(logger);
  analyticsCollector_ = std::make_unique<AnalyticsCollector>(*this, *agentInfo_, analyticsConfigured_, *dataFilters_);
  // Receives the scheduler while it is not yet running.
  businessTransactionRegistry_ = std::make_unique<BusinessTransactionRegistry>(*this, delegate, *analyticsCollector_,
                                                                               *scheduler_, *releaseQueue_);
  exitCallFactory_ = std::make_unique<ExitCallFactory>(*diagnosticRegistry_, *businessTransactionRegistry_);
  backendRegistry_ =
      std::make_unique<BackendRegistry>(*this, initialConfigUpdateReceivedFlag(), *backendResolutionQueue_);
  eumConfig_ = std::make_unique<EumConfig>(logger);
  federationRegistry_ = std::make_unique<FederationRegistry>(*this);
  instanceTracker_ = std::make_unique<InstanceTracker>(*this, *diagnosticRegistry_);
  infoPointRegistry_ = std::make_unique<InfoPointRegistry>(logger, metricRegistry());

  // Starting any earlier could let a timed action run on the scheduler's thread while members it
  // needs are still null.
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

// Throws std::logic_error instead of dereferencing a null pointer; the inline accessors in the
// header make no such test.
BusinessTransactionFactory& AppAgentState::businessTransactionFactory() const {
  if (!ZENT_CHECK(logger(), businessTransactionFactory_ != nullptr, "the state has no transaction factory")) {
    throw std::logic_error("the state has no transaction factory");
  }
  return *businessTransactionFactory_;
}

void AppAgentState::collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) {
  businessTransactionRegistry_->collectMetricContainers(containers);
  backendRegistry_->collectMetricContainers(containers);
  diagnosticRegistry_->collectMetricContainers(containers);
  metricRegistry().collectMetricContainers(containers);
  infoPointRegistry_->collectMetricContainers(containers);
}

// Call it on the new state, with the replaced one as the argument.
void AppAgentState::takeQueuedDataOf(AppAgentState& previous) {
  analyticsCollector_->shareQueueOf(*previous.analyticsCollector_);
}

// The tests stop at the first that holds. After the first answer, a single backend in the
// resolution queue is enough: its count of 1 is above 0, so a request is due.
bool AppAgentState::hasObjectsToRegister() const {
  if (!objectsRegistered_) return true;
  return businessTransactionRegistry_->hasTransactionsToRegister() || backendRegistry_->hasObjectsToRegister() || diagnosticRegistry_->hasQueuedRegistrations() ||
         backendResolutionQueue_->queuedCount() > 0 || federationRegistry_->hasPendingBackends() ||
         federationRegistry_->hasPendingEntities();
}

namespace {

namespace pbc = ::zentrovalis::pb::Config;

bool isCustom(const pbc::Rule& rule) { return rule.txmatchrule().type() == pbc::TxMatchRule::CUSTOM; }
// Protobuf getters return a default instance for an unset submessage, so this can be asked of a
// rule without a custom part, as comesFirst does when neither rule is custom.
bool isExclude(const pbc::Rule& rule) {
  return rule.txmatchrule().txcustomrule().type() == pbc::TxCustomRule::EXCLUDE;
}
bool isPocoRule(const pbc::Rule& rule) {
  return isCustom(rule) && rule.txmatchrule().txcustomrule().txentrypointtype() == "POCO";
}

// Custom rules first, then exclude before include, then the higher priority.
bool comesFirst(const pbc::Rule* a, const pbc::Rule* b) {
  // A custom exclude rule of priority 1 thus precedes a custom include rule of priority 10, which
  // precedes a non-custom rule of priority 99. Equal rules compare false both ways, as a sort
  // requires.
  if (isCustom(*a) != isCustom(*b)) return isCustom(*a);
  if (isExclude(*a) != isExclude(*b)) return isExclude(*a);
  return a->priority() > b->priority();
}

}  // namespace

void AppAgentState::updateNamingConfiguration(std::unique_ptr<NamingRuleArr> rules, AppAgentDelegate* delegate) {
  // A missing array counts as an empty one, so it replaces the published rules and drops any
  // remembered POCO rules.
  if (!rules) rules = std::make_unique<NamingRuleArr>();
  auto& list = *rules->mutable_rules();
  // Sorting the pointers moves no message contents, and stability keeps rules that tie in the
  // order received.
  std::stable_sort(list.pointer_begin(), list.pointer_end(), comesFirst);

  Logger& log = logger();
  ZENT_LOG(log, kChannelAgent, LogLevel::DEBUG,
           "Successfully parsed naming configuration, with the following rules in order of priority:");
  bool changed = false;
  std::size_t pocoRules = 0;
  for (const pbc::Rule& rule : list) {
    const auto& summary = rule.summary();
    ZENT_LOG(log, kChannelAgent, LogLevel::DEBUG, "Rule %1%: %2% (%3%)", summary.id(), summary.name(),
             summary.description());
    ZENT_LOG(log, kChannelAgent, LogLevel::TRACE, "Raw rule protobuf data: {%1%}", renderMessageSingleLine(rule));
    if (!isCustom(rule)) continue;
    const int actions = rule.txmatchrule().txcustomrule().actions_size();
    // Only a warning: the rule stays in the array and still takes part in the POCO comparison
    // below.
    if (actions > 1) {
      ZENT_LOG(log, kChannelAgent, LogLevel::WARN,
               "Rule %1% has %2% actions; only the first one will be used for naming", summary.name(), actions);
    }
    if (!isPocoRule(rule)) continue;
    ++pocoRules;
    const auto known = pocoRuleVersions_.find(summary.name());
    if (known == pocoRuleVersions_.end() || known->second != summary.updatedon()) changed = true;
  }
  // Catches removals, which the loop cannot see. With A and B remembered and only an unchanged A
  // received, the loop finds no difference, but 1 against 2 does.
  if (pocoRules != pocoRuleVersions_.size()) changed = true;

  if (changed) {
    PocoRuleVersions versions;
    for (const pbc::Rule& rule : list) {
      if (isPocoRule(rule)) versions.emplace(rule.summary().name(), rule.summary().updatedon());
    }
    pocoRuleVersions_.swap(versions);
  }

  // Ownership of the array passes to the published set here, so rules is null from this line on.
  namingRules_.store(std::make_shared<const NamingRules>(std::shared_ptr<const NamingRuleArr>(std::move(rules)), &log));
  // Told last, so a delegate that reads the state from this call finds the new rules and versions
  // in place.
  if (changed && delegate != nullptr) delegate->namingRulesChanged();
}

}  // namespace agent
}  // namespace zent
