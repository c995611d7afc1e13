#include "app_agent/transactions/business_transaction_registry.h"

#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/snapshots/slow_transaction_checker.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "app_agent/transactions/bt_overflow_handler.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_context_store.h"
#include "app_agent/transactions/business_transaction_logger.h"

// Bodies follow; until then the operations find and create nothing.

namespace zent {
namespace agent {

const char kDevelopmentInstrumentationLevel[] = "DEVELOPMENT";

struct BusinessTransactionRegistry::Impl {};

BusinessTransactionRegistry::BusinessTransactionRegistry(AppAgentStateServices& state, AppAgentDelegate& delegate,
                                                         TransactionAnalytics& analytics, Scheduler& scheduler,
                                                         DeferredReleaseQueue& releaseQueue)
    : Loggable(state.agentState().logger()),
      state_(&state),
      delegate_(&delegate),
      analytics_(&analytics),
      impl_(std::make_unique<Impl>()),
      transactionLogger_(std::make_unique<BusinessTransactionLogger>(state.agentState().logger())),
      overflowHandler_(nullptr),
      snapshotOverflowHandler_(nullptr) {
  AgentState& agentState = state.agentState();
  auto overflow =
      std::make_unique<BTOverflowHandler>(agentState, state.agentInfo().agentKind, *transactionLogger_);
  overflowHandler_ = overflow.get();
  agentState.addOverflowHandler(std::move(overflow));
  auto snapshotOverflow = std::make_unique<SnapshotOverflowHandler>(agentState, state.snapshotManager());
  snapshotOverflowHandler_ = snapshotOverflow.get();
  agentState.addOverflowHandler(std::move(snapshotOverflow));
  const http::AgentControllerSession* session = &agentState.controllerSession();
  auto now = [session]() { return session->now(); };
  slowTransactionChecker_ =
      std::make_unique<SlowTransactionChecker>(agentState.logger(), scheduler, delegate, releaseQueue, now);
  contextStore_ = std::make_unique<BusinessTransactionContextStore>(agentState.logger(), delegate, now);
}

BusinessTransactionRegistry::~BusinessTransactionRegistry() = default;

std::shared_ptr<BusinessTransactionContext> BusinessTransactionRegistry::createContext(
    const BusinessTransactionKey&, std::unique_ptr<CorrelationHeader>, std::shared_ptr<AppAgentStateServices>,
    const std::string&) {
  return nullptr;
}
void BusinessTransactionRegistry::stopContext(BusinessTransactionContext&) {}
void BusinessTransactionRegistry::getEumMetadata(BusinessTransactionContext&, bool, EumPairs&) {}
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::findOrCreate(const BusinessTransactionKey&, bool) {
  return nullptr;
}
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::findTransaction(const BusinessTransactionKey&,
                                                                                  bool) {
  return nullptr;
}
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::findTransactionById(std::int64_t) { return nullptr; }
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::createTransaction(const BusinessTransactionKey&,
                                                                                    bool) {
  return nullptr;
}
bool BusinessTransactionRegistry::isBlacklistedOrOverflow(const BusinessTransactionKey&) const { return false; }
void BusinessTransactionRegistry::assignBusinessTransaction(BusinessTransactionContext&,
                                                            const BusinessTransactionKey&) {}
bool BusinessTransactionRegistry::needsLookupByName(const CorrelationHeader&) const { return true; }
void BusinessTransactionRegistry::bindTransaction(BusinessTransactionContext&,
                                                  const std::shared_ptr<BusinessTransaction>&,
                                                  const BusinessTransactionKey&, bool) {}
std::vector<metrics::MetricPathHop> BusinessTransactionRegistry::buildIncomingChain(
    const std::vector<ExitChainElement>&, bool) const {
  return {};
}
bool BusinessTransactionRegistry::hasTransactionsToRegister() const { return false; }
void BusinessTransactionRegistry::collectTransactionsToRegister(TransactionRecords&) const {}
void BusinessTransactionRegistry::processRegistrationResponse(const TransactionRecords&, const TransactionRecords&,
                                                              const TransactionRecords&) {}
void BusinessTransactionRegistry::updateKnownTransactions(const TransactionRecords&) {}
void BusinessTransactionRegistry::removeExcludedTransactions(const google::protobuf::RepeatedField<std::int64_t>&) {}
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::takeKnownTransaction(
    const BusinessTransactionKey&) {
  return nullptr;
}
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::takeKnownTransactionById(std::int64_t) {
  return nullptr;
}
void BusinessTransactionRegistry::updateDataGatherers(const DataGathererConfigs&) {}
void BusinessTransactionRegistry::updateTransactionConfigurations(const TransactionConfigurations&) {}
void BusinessTransactionRegistry::updateRemoteTransactionConfigs(const TransactionConfigurations&) {}
void BusinessTransactionRegistry::updateDiagnosticSessions(const DiagnosticSessions&) {}
void BusinessTransactionRegistry::setInstrumentationLevel(const std::string&) {}
bool BusinessTransactionRegistry::applyTransactionConfiguration(BusinessTransaction&,
                                                                const TransactionConfiguration&) {
  return false;
}
void BusinessTransactionRegistry::resetOccurrenceCounters() {}
void BusinessTransactionRegistry::checkDevModeSuspension() {}
void BusinessTransactionRegistry::collectMetricContainers(std::vector<metrics::MetricContainer*>&) {}
void BusinessTransactionRegistry::aggregateRuntimeStatistics() {}
void BusinessTransactionRegistry::updatePeriodicSnapshotTimers() {}
void BusinessTransactionRegistry::addProcessSnapshot(ProcessSnapshotRecords&) {}
metrics::MetricRegistry& BusinessTransactionRegistry::metricRegistry() const {
  return state_->agentState().metricRegistry();
}
SnapshotManager& BusinessTransactionRegistry::snapshotManager() const { return state_->snapshotManager(); }
const HttpDataGathererConfig* BusinessTransactionRegistry::httpDataGathererConfig(std::int64_t) const {
  return nullptr;
}
void BusinessTransactionRegistry::recordApplicationMetrics(std::int64_t, UserExperience, std::int64_t,
                                                           std::int64_t) {}
void BusinessTransactionRegistry::recordTierMetrics(std::int64_t, UserExperience, std::int64_t, std::int64_t,
                                                    std::int64_t) {}
void BusinessTransactionRegistry::recordTierExitCallMetrics(std::int64_t, const std::string&, std::int64_t,
                                                            UserExperience, std::int64_t, std::int64_t) {}
void BusinessTransactionRegistry::promotePendingTransaction(BusinessTransaction&) {}
void BusinessTransactionRegistry::ensureThreadTaskMetrics(std::int64_t) {}
std::uint64_t BusinessTransactionRegistry::transactionCount() const { return 0; }
std::size_t BusinessTransactionRegistry::registeredCount() const { return 0; }
std::size_t BusinessTransactionRegistry::pendingCount() const { return 0; }
std::size_t BusinessTransactionRegistry::knownCount() const { return 0; }
std::size_t BusinessTransactionRegistry::remoteCount() const { return 0; }
bool BusinessTransactionRegistry::defaultTransactionRegistered() const { return false; }
std::uint64_t BusinessTransactionRegistry::droppedRemoteTransactions() const { return 0; }
std::uint64_t BusinessTransactionRegistry::droppedIncomingCallContainers() const { return 0; }

}  // namespace agent
}  // namespace zent
