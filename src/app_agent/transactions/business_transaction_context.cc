/*
 * Carries one business transaction from its incoming header to its reported metrics and finished
 * snapshot. The constructor settles the request GUID, setBusinessTransaction attaches the
 * transaction and leads to the snapshot decision, and start and stop bracket the measured time.
 * Exit calls gather in a list in between, and stop turns them, the errors and the time taken into
 * metrics before it completes the snapshot and gives it to the snapshot manager. A snapshot can
 * also begin in mid-flight from the slow hooks, so the record, its kind and its trigger are
 * touched under snapshotMutex_. Binding and starting must both come before stop, which otherwise
 * returns without reporting.
 */
#include "app_agent/transactions/business_transaction_context.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "TransactionMonitor.pb.h"
#include "agent/agent_state.h"
#include "agent/guid.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/snapshots/call_graph_element.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "app_agent/top_summary_stats_collector.h"
#include "app_agent/transactions/transaction_limits.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

// The initialisers rely on the declaration order of the members: appAgentState_ comes first, so
// the empty header can be built from it after the parameter was moved away, and originating_ comes
// after correlationHeader_, whose emptiness it records. Loggable is a base and so reads agentState
// before the move.
BusinessTransactionContext::BusinessTransactionContext(std::unique_ptr<CorrelationHeader> header,
                                                       std::shared_ptr<AppAgentStateServices> agentState,
                                                       std::string threadName)
    : Loggable(agentState->agentState().logger()),
      appAgentState_(std::move(agentState)),
      correlationHeader_(header ? std::move(*header)
                                : CorrelationHeader(std::string(),
                                                    appAgentState_->agentState().nodeIdentity().componentId,
                                                    appAgentState_->agentState().logger())),
      exitCalls_(ExitCallNodeAllocator<std::unique_ptr<ExitCall>>(exitCallRoom_)),
      originating_(correlationHeader_.isEmpty()),
      threadName_(std::move(threadName)) {
  initRequestGuid();
  logIncomingHeader();
}

// A bound context reports the end even if no snapshot was admitted; snapshotKind_ then still has
// its initial BT_SNAPSHOT_NONE. An unbound one has no registry to report to.
BusinessTransactionContext::~BusinessTransactionContext() {
  if (businessTransaction_) {
    businessTransaction_->registry().snapshotOverflowHandler().snapshotEnded(snapshotKind_);
  }
}

void BusinessTransactionContext::initRequestGuid() {
  const CorrelationHeader& header = correlationHeader_;
  const NodeIdentity& node = appAgentState_->agentState().nodeIdentity();
  // Only a caller of our application and account may hand its GUID on, and
  // only a well-formed one.
  if (!header.isEmpty() && !header.isNoTxDetect() && header.getAppId() == node.applicationId &&
      header.isSameAccount(node.accountGUID) && isGuidText(header.getGuid())) {
    requestGuid_ = header.getGuid();
  }
  // Covers all rejected cases at once: no header, detection disabled, another application or
  // account, or malformed text. The GUID is therefore chosen once, before any binding.
  if (requestGuid_.empty()) requestGuid_ = generateGuid();
}

void BusinessTransactionContext::logIncomingHeader() {
  // An ordinary continuing header is not logged. If both conditions hold, the message says
  // "originating".
  if (!originating_ && !correlationHeader_.isNoTxDetect()) return;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "found a %1% correlation header for transaction %2%",
           originating_ ? "originating" : "disabled", logIdentity());
}

void BusinessTransactionContext::exitCallCreated(std::unique_ptr<ExitCall> exitCall) {
  if (!exitCall) return;
  // The list takes ownership, so the raw pointer given to the call graph below stays valid as long
  // as the context lives. callGraph_ is declared after exitCalls_ and is destroyed before it.
  exitCalls_.push_front(std::move(exitCall));
  // Counted by hand because std::forward_list has no size().
  ++exitCallCount_;
  if (callGraph_) addExitCallToTopFrame(exitCalls_.front().get(), -1);
}

void BusinessTransactionContext::exitCallStarted(ExitCall& exitCall) {
  if (!businessTransaction_ || !exitCall.hasBackend()) return;
  // A call is local unless the caller came from another application or a
  // federated account.
  businessTransaction_->addExitCall(*exitCall.backendPtr(), exitCall.category(), exitCall.addId(), upstreamChain_,
                                    !crossApp_ && !federated_);
}

void BusinessTransactionContext::asyncCallbackStarted(const ExitCall& exitCall, bool asyncEnd) {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  // The lock keeps the record from being installed by the scheduler thread during the test.
  // Without a snapshot the callback leaves no trace here.
  if (snapshot_) exitCall.fillSnapshotExitCall(*snapshot_, asyncEnd);
}

// False for an empty list, so a transaction without exit calls is never deferred by stop.
bool BusinessTransactionContext::hasRunningExitCalls() const {
  for (const auto& exitCall : exitCalls_) {
    if (!exitCall->isStopped()) return true;
  }
  return false;
}

void BusinessTransactionContext::stop() {
  if (!businessTransaction_) {
    if (!correlationHeader_.isNoTxDetect()) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Calling stop on transaction but no BT set for transaction %1%",
               identityText());
    }
    return;
  }
  // Reads the measured start, not getStartTime(): a start time set by the caller neither counts as
  // a start nor changes the measured duration. Zero means start() has not run.
  const std::int64_t startTime = startTime_.load(std::memory_order_acquire);
  if (startTime == 0) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Business transaction %1% stopped before being started",
             identityText());
    return;
  }
  // A deferred stop keeps the time measured at the first one.
  if (state() == ContextState::STARTED) timeTaken_ = nowMillis() - startTime;
  if (hasRunningExitCalls()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Waiting for exit calls to stop, cannot stop transaction %1%",
             identityText());
    // Leaving STARTED is what freezes the measured time. Started at 1000 and stopped at 1250 with
    // a call still running, timeTaken_ is 250; a second stop at 1900 skips the measurement and
    // reports 250.
    setState(ContextState::WAITING_FOR_EXIT_CALLS);
    return;
  }
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Stopping transaction %1%", identityText());

  BusinessTransaction& bt = *businessTransaction_;
  // A time set through setTimeTaken wins here, so the metrics, the classification and the snapshot
  // below all use the same value.
  const std::int64_t t = getTimeTaken();
  TopSummaryStatsCollector& topSummary = appAgentState_->topSummaryStatsCollector();
  // The distinct thread tasks (the ADD ids) the exit calls ran in; few, and
  // none for most transactions, so a vector serves as the set.
  std::vector<std::int64_t> threadTaskIds;
  for (const auto& exitCall : exitCalls_) {
    const std::int64_t threadTaskId = exitCall->addId();
    if (threadTaskId != -1 &&
        std::find(threadTaskIds.begin(), threadTaskIds.end(), threadTaskId) == threadTaskIds.end()) {
      threadTaskIds.push_back(threadTaskId);
    }
    exitCall->reportMetrics();
    // The snapshot's request GUID is written only when the snapshot is built,
    // after this point, so the calls are recorded without one.
    topSummary.recordExitCall(nullptr, *exitCall);
  }

  ErrorDiagnostics errorDiagnostics;
  // Without errors the diagnostics keep their defaults, and zero error counts are recorded.
  if (!errors_.empty()) filterErrorDiagnostics(errorDiagnostics);
  const std::int64_t errors = errorDiagnostics.errors;
  const std::int64_t httpErrors = errorDiagnostics.httpErrors;
  const UserExperience requestClass = bt.classifyResponseTime(t);
  RegistryServices& registry = bt.registry();
  // One set of metrics per distinct thread task, besides the overall one recorded with -1 below.
  // Exit calls with ids 7, 7, -1 and 9 give one set for 7 and one for 9.
  for (const std::int64_t threadTaskId : threadTaskIds) {
    bt.recordMetrics(upstreamIdentity(), t, errors, threadTaskId);
    registry.recordTierMetrics(t, requestClass, errors, httpErrors, threadTaskId);
  }
  bt.recordResponseTime(t);
  // A request another tier of this transaction handed over ("tcip") is
  // counted by that tier.
  if (!correlationHeader_.hasThreadCorrelation()) {
    bt.recordMetrics(upstreamIdentity(), t, errors, -1);
    registry.recordApplicationMetrics(t, requestClass, errors, httpErrors);
    registry.recordTierMetrics(t, requestClass, errors, httpErrors, -1);
  }
  // With our application id 12, a caller from 12 is skipped here unless its header says
  // do-not-resolve, while a caller from 15 is recorded as an exit call into this tier.
  const bool sameApplication = upstreamAppId_ == nodeIdentity().applicationId;
  if (!sameApplication || correlationHeader_.isDoNotResolve()) {
    if (federated_) {
      registry.recordTierExitCallMetrics(bt.federatedApplicationId(), std::to_string(bt.federatedComponentId()), t,
                                         requestClass, errors, httpErrors);
    } else {
      // A named empty string lets the reference below bind to either operand without a copy. The
      // emptiness test is needed because back() on an empty vector is undefined.
      static const std::string kNoComponent;
      const std::string& component = upstreamChain_.empty() ? kNoComponent : upstreamChain_.back().component;
      registry.recordTierExitCallMetrics(upstreamAppId_, component, t, requestClass, errors, httpErrors);
    }
  }

  // The snapshot gets its exit calls, is completed and leaves the context as
  // the context stops, all under the snapshot mutex, so the slow hook starts
  // none afterwards.
  std::unique_ptr<RequestSegmentData> completed;
  {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    // Without a transaction id the record is not completed or handed over; it stays with the
    // context, which still moves to STOPPED.
    if (snapshot_ && bt.hasBtId()) {
      addExitCallsToSnapshotLocked();
      buildSnapshotLocked(*snapshot_, static_cast<std::int32_t>(t));
      completed = std::move(snapshot_);
    }
    setState(ContextState::STOPPED);
  }
  // The handover runs after the mutex is released, so the scheduler thread's slow hook is not held
  // up by the snapshot manager.
  if (completed) {
    registry.snapshotManager().addCompletedSnapshot(
        std::move(completed), std::move(errorDiagnostics.details), errorDiagnostics.partialErrorInfo,
        errorDiagnostics.controllerLimitReached, errorDiagnostics.hasRegisteredError);
  }
}

// Database and other calls have separate limits. Other calls are added directly in list order,
// newest first, so the oldest ones are left out once the limit is reached. Database calls must all
// be merged before the slowest can be picked.
void BusinessTransactionContext::addExitCallsToSnapshotLocked() {
  const TransactionLimits& limits = transactionLimits();
  const std::uint64_t maxExitCalls = limits.maxExitCallsPerSnapshot();
  std::uint64_t added = 0;
  // Database calls are summed per (destination, backend name).
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const {
      return std::hash<std::string>()(key.first) * 31 + std::hash<std::string>()(key.second);
    }
  };
  std::unordered_map<std::pair<std::string, std::string>, ExitCall::SnapshotExitCall, PairHash> databaseCalls;
  for (const auto& exitCall : exitCalls_) {
    if (!exitCall->isCompleteWithBackend()) continue;
    if (isDatabaseExitType(*exitCall)) {
      // try_emplace makes an empty record only for a new pair. The newest call of a pair fills
      // that record and older ones are added to its totals, so three calls to one destination and
      // backend take one place in the limit.
      auto inserted = databaseCalls.try_emplace(
          std::make_pair(exitCall->destinationText(), exitCall->backendKey().backendName()));
      if (inserted.second) {
        exitCall->toSnapshotExitCall(inserted.first->second, false, -1);
      } else {
        exitCall->addToSnapshotTotals(inserted.first->second);
      }
    } else if (added < maxExitCalls) {
      exitCall->fillSnapshotExitCall(*snapshot_, false);
      ++added;
    } else {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               "skipping adding exitcall to snapshot as maximumExitCallsPerSnapshot %1% reached", maxExitCalls);
    }
  }
  // Sorting pointers avoids copying the records. They stay valid because the map is not changed
  // after this point.
  std::vector<const ExitCall::SnapshotExitCall*> sorted;
  sorted.reserve(databaseCalls.size());
  for (const auto& entry : databaseCalls) sorted.push_back(&entry.second);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return a->timetakeninmillis() > b->timetakeninmillis();
  });
  const std::uint64_t maxDatabaseCalls = limits.maxJdbcCallsPerSnapshot();
  // The test also protects the lines below: the unsigned subtraction cannot wrap, and resize can
  // only shrink. Growing would add null pointers that the last loop dereferences. With 12 pairs
  // and a limit of 10, the 10 longest are kept and 2 dropped.
  if (sorted.size() > maxDatabaseCalls) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "dropping %1% db exitcalls from snapshot as maximumDbExitCallsPerSnapshot %2% reached",
             sorted.size() - maxDatabaseCalls, maxDatabaseCalls);
    sorted.resize(maxDatabaseCalls);
  }
  for (const auto* record : sorted) *snapshot_->add_snapshotexitcalls() = *record;
}

// Decides which of the two snapshot limits a call falls under. The comparison is case-sensitive.
bool isDatabaseExitType(const ExitCall& exitCall) { return exitCall.exitType() == "DB"; }

// Null until a transaction is bound.
CallingTransaction* BusinessTransactionContext::callingTransaction() const { return businessTransaction_.get(); }

const DataFilterSet& BusinessTransactionContext::dataFilters() const { return appAgentState_->dataFilters(); }

const TransactionLimits& BusinessTransactionContext::transactionLimits() const {
  return appAgentState_->transactionLimits();
}

const NodeIdentity& BusinessTransactionContext::nodeIdentity() const {
  return appAgentState_->agentState().nodeIdentity();
}

// Returns the newest match, or null if no call has the number. The list keeps ownership.
ExitCall* BusinessTransactionContext::findExitCall(std::int32_t sequenceNumber) const {
  for (const auto& exitCall : exitCalls_) {
    if (exitCall->sequenceNumber() == sequenceNumber) return exitCall.get();
  }
  return nullptr;
}

// Uses only the address, so the scheduler thread can call it without reading members that the
// JavaScript thread changes.
std::string BusinessTransactionContext::logIdentity() const {
  std::ostringstream out;
  out << static_cast<const void*>(this);
  return out.str();
}

std::string BusinessTransactionContext::identityText() const {
  std::ostringstream out;
  out << *this;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const BusinessTransactionContext& context) {
  out << " id: " << static_cast<const void*>(&context);
  if (context.hasBusinessTransaction()) {
    const BusinessTransaction& bt = context.businessTransaction();
    // The name and type may come from a caller's header.
    out << " (bt=" << outsideText(bt.getEntryPointType()) << ":" << outsideText(bt.getName()) << ")";
  } else {
    out << " (No assigned BT)";
  }
  return out;
}

// The transaction must not be null, as its threshold is read at once.
void BusinessTransactionContext::setBusinessTransaction(std::shared_ptr<BusinessTransaction> transaction,
                                                        const std::vector<metrics::MetricPathHop>& chain) {
  if (businessTransaction_) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Business transaction already set for %1%", identityText());
    return;
  }
  businessTransaction_ = std::move(transaction);
  slowThreshold_.store(businessTransaction_->slowThresholdMs(), std::memory_order_release);
  upstreamChain_ = chain;
  // Comes last because it completes the binding and needs the transaction and its chain in place.
  decideSnapshot();
}

// exitCallStarted and stop read these values as they are at that moment, so they must be set
// before either runs.
void BusinessTransactionContext::setUpstream(std::int64_t upstreamAppId, bool correlated, bool crossApp,
                                             bool federated) {
  upstreamAppId_ = upstreamAppId;
  correlated_ = correlated;
  crossApp_ = crossApp;
  federated_ = federated;
}

UpstreamIdentity BusinessTransactionContext::upstreamIdentity() const {
  return UpstreamIdentity{upstreamAppId_, correlated_, crossApp_, federated_, upstreamChain_};
}

// Start and stop both read this clock, so a duration is the difference of two readings from one
// source.
std::int64_t BusinessTransactionContext::nowMillis() const {
  return appAgentState_->agentState().controllerSession().now();
}

void BusinessTransactionContext::start() {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "starting transaction %1%", identityText());
  startTime_.store(clockReadingOrNow(), std::memory_order_relaxed);
  // Zero marks "no reading", so a second start() reads the clock afresh.
  clockReading_ = 0;
  // The release store follows the start time, so a thread that sees STARTED through state() also
  // sees that start time.
  setState(ContextState::STARTED);
}

std::int64_t BusinessTransactionContext::getStartTime() const {
  if (hasStartTimeOverride_.load(std::memory_order_acquire)) return startTimeOverride_.load(std::memory_order_relaxed);
  return startTime_.load(std::memory_order_relaxed);
}

std::int64_t BusinessTransactionContext::getTimeTaken() const {
  // A separate flag, not a special value, marks the override, so zero can be set as a time taken.
  return hasTimeTakenOverride_.load(std::memory_order_relaxed) ? timeTakenOverride_ : timeTaken_;
}

void BusinessTransactionContext::setStartTime(std::int64_t millis) {
  // The value is stored before the flag. The release on the flag pairs with the acquire in
  // getStartTime, so a reader that sees the flag set also sees the value.
  startTimeOverride_.store(millis, std::memory_order_relaxed);
  hasStartTimeOverride_.store(true, std::memory_order_release);
}

void BusinessTransactionContext::setTimeTaken(std::int64_t millis) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Overriding time taken for business transaction %1% to %2%",
           logIdentity(), millis);
  // Only stores the value; starting a slow snapshot because of it is left to
  // checkSlowAfterTimeTaken.
  timeTakenOverride_ = millis;
  hasTimeTakenOverride_.store(true, std::memory_order_relaxed);
}

bool BusinessTransactionContext::requestSlowSnapshot() {
  // The transaction is bound before the context starts, so a STARTED context
  // has one.
  if (state() != ContextState::STARTED) return false;
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  // Tested again under the mutex: the stop hands the snapshot over and moves
  // to STOPPED under it.
  if (state() != ContextState::STARTED || snapshot_ || !businessTransaction_) return false;
  return startInflightSlowSnapshotLocked();
}

bool BusinessTransactionContext::checkSlowAfterTimeTaken() {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  if (snapshot_ || !businessTransaction_) return false;
  // Applies the same classification as stop, to the caller's time if one is set.
  if (businessTransaction_->classifyResponseTime(getTimeTaken()) == UserExperience::NORMAL) return false;
  return startInflightSlowSnapshotLocked();
}

bool BusinessTransactionContext::startInflightSlowSnapshotLocked() {
  const SnapshotKind kind = originating_ ? SnapshotKind::BT_SNAPSHOT_ORIGINATING : SnapshotKind::BT_SNAPSHOT_CONTINUING;
  SnapshotOverflowHandler& limits = businessTransaction_->registry().snapshotOverflowHandler();
  // The admission is asked for before anything changes, so a refusal leaves the context as it was.
  if (!limits.allowSnapshot(kind)) return false;
  limits.snapshotStarted(kind);
  // Kept so that the destructor ends the same kind that was started here; the handler's start and
  // end reports would not match otherwise.
  snapshotKind_ = kind;
  snapshot_ = std::make_unique<RequestSegmentData>();
  // Marks the context's own header, so copies made from it for later exit calls carry the snapshot
  // flag.
  correlationHeader_.enableSnapshot();
  snapshotTrigger_ = SnapshotTrigger::INFLIGHT_SLOW_SESSION;
  return true;
}

void BusinessTransactionContext::createSnapshot() {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  createSnapshotLocked();
}

// Asks for no admission and leaves the kind and trigger as they are. An existing record is kept
// with whatever it has collected.
void BusinessTransactionContext::createSnapshotLocked() {
  if (snapshot_) return;
  snapshot_ = std::make_unique<RequestSegmentData>();
  correlationHeader_.enableSnapshot();
}

// Locks even for a null test, since the scheduler thread may be installing the record.
bool BusinessTransactionContext::hasSnapshot() const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshot_ != nullptr;
}

SnapshotKind BusinessTransactionContext::snapshotKind() const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshotKind_;
}

SnapshotTrigger BusinessTransactionContext::snapshotTrigger() const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshotTrigger_;
}

}  // namespace agent
}  // namespace zent
