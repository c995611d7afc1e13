// The context's snapshot decision when its transaction is bound, the
// snapshot the host asks for, and the header each exit call sends.

#include <memory>
#include <mutex>
#include <string>

#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/backends/backend.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/snapshots/snapshot_collection_state.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "app_agent/snapshots/snapshot_policy.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

namespace {

const char* kindName(SnapshotKind kind) {
  return kind == SnapshotKind::BT_SNAPSHOT_ORIGINATING ? "BT_SNAPSHOT_ORIGINATING" : "BT_SNAPSHOT_CONTINUING";
}

// On-demand collection is on, or the occurrence count is a multiple of the
// every-nth-request interval; current is what policy held when the decision
// began.
bool onDemandOrOccurrenceDue(const SnapshotPolicy& policy, const SnapshotCollectionPolicy* current,
                             std::int32_t occurrence) {
  if (current != nullptr && current->collectingondemandsnapshots()) return true;
  return occurrence > 0 && policy.isOccurrenceSnapshotDue(current, static_cast<std::uint32_t>(occurrence));
}

// SnapshotPolicy::minuteFrequency() of the policy read.
std::int32_t minuteFrequency(const SnapshotCollectionPolicy* policy) {
  if (policy == nullptr) return 0;
  return policy->collectsnapshotforeverynminutesenabled() ? policy->minutefrequency() : -1;
}

}  // namespace

void BusinessTransactionContext::decideSnapshot() {
  BusinessTransaction& transaction = *businessTransaction_;
  RegistryServices& registry = transaction.registry();
  SnapshotCollectionState& collection = transaction.snapshotCollectionState();

  // The policy is read once for the whole decision (each read takes its
  // lock and a reference).
  const SnapshotPolicy::PolicyPtr policyHeld = collection.policy().get();
  const SnapshotCollectionPolicy* const policy = policyHeld.get();

  // This request counts before the decision.
  if (policy != nullptr && policy->occurancesnapshotcollectionenabled()) transaction.incrementOccurrenceCount();

  // Only a caller of this account may ask for a snapshot or development
  // mode; the header is judged before it is refreshed below.
  const bool trusted = correlationHeader_.isSameAccount(nodeIdentity().accountGUID);
  const bool fromHeader = trusted && correlationHeader_.isSnapshotEnabled();
  if (registry.developmentMode()) {
    devMode_ = originating_ ? transaction.isDevMode() : trusted && correlationHeader_.isDevModeEnabled();
  }

  // The first rule that applies decides; later tests (some of which change
  // the collection state) are not evaluated.
  bool wanted = true;
  SnapshotTrigger trigger = SnapshotTrigger::NONE;
  if (fromHeader) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Snapshot enabled for %1% externally", logIdentity());
  } else if (devMode_) {
    trigger = SnapshotTrigger::ON_DEMAND;
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Snapshot enabled for %1% as development mode is enabled",
             logIdentity());
  } else if (collection.isPeriodicSnapshotDue(minuteFrequency(policy))) {
    trigger = SnapshotTrigger::TIME_SAMPLING;
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Snapshot enabled for %1% based on periodic snapshot interval defined in policy", logIdentity());
  } else if (collection.wantsSessionSnapshot()) {
    trigger = SnapshotTrigger::DIAGNOSTIC_SESSION;
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Snapshot enabled for %1% based on diagnostic info with guid %2%",
             logIdentity(), outsideText(collection.sessionGuid()));
  } else if (onDemandOrOccurrenceDue(collection.policy(), policy, transaction.occurrenceCount())) {
    trigger = SnapshotTrigger::OCCURENCE_SAMPLING;
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Snapshot enabled for %1% based on policy", logIdentity());
  } else {
    wanted = false;
  }

  if (wanted) {
    const SnapshotKind kind =
        originating_ ? SnapshotKind::BT_SNAPSHOT_ORIGINATING : SnapshotKind::BT_SNAPSHOT_CONTINUING;
    SnapshotOverflowHandler& limits = registry.snapshotOverflowHandler();
    // Only development mode bypasses the limits; a header's request does not.
    if (devMode_ || limits.allowSnapshot(kind)) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Taking a snapshot for BT %1% (bt ID %2%)", identityText(),
               transaction.getId());
      limits.snapshotStarted(kind);
      if (trigger == SnapshotTrigger::DIAGNOSTIC_SESSION) collection.countSnapshot();
      std::lock_guard<std::mutex> lock(snapshotMutex_);
      if (trigger != SnapshotTrigger::NONE) snapshotTrigger_ = trigger;
      if (!snapshot_) {
        snapshot_ = std::make_unique<RequestSegmentData>();
        correlationHeader_.enableSnapshot();
      }
      snapshotKind_ = kind;
    } else {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               "Skipping snapshot for BT %1% (bt ID %2%) as snapshot limit %3% hit", identityText(), transaction.getId(),
               kindName(kind));
      std::lock_guard<std::mutex> lock(snapshotMutex_);
      if (trigger != SnapshotTrigger::NONE) snapshotTrigger_ = trigger;
    }
  }

  // Exit calls created from now on carry this tier's values.
  correlationHeader_.updateFromContext(*this);
}

void BusinessTransactionContext::setSnapshotRequired() { createSnapshot(); }

CorrelationHeader BusinessTransactionContext::copyCorrelationHeader() const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return correlationHeader_;
}

std::string BusinessTransactionContext::specialiseHeader(CorrelationHeader& header, const ExitCall& exitCall) {
  {
    // The slow hook may mark the context's header from the scheduler thread.
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    header = correlationHeader_;
  }
  if (exitCall.kind() != ExitCallKind::ASYNCHRONOUS_IN_PROCESS) {
    const Backend* backend = exitCall.backendPtr().get();
    if (backend == nullptr || backend->state() == BackendState::INVALID) return std::string();
  }
  header.updateForExitCall(exitCall, transactionLimits());
  return header.toString();
}

std::string BusinessTransactionContext::writeOutgoingHeader(const ExitCall& exitCall, std::string& exitGuid) {
  // Decided (and logged) outside the lock; the text is written under it.
  CorrelationHeader::ExitHop hop;
  const Backend* backend = exitCall.backendPtr().get();
  if (exitCall.kind() != ExitCallKind::ASYNCHRONOUS_IN_PROCESS &&
      (backend == nullptr || backend->state() == BackendState::INVALID)) {
    hop.noHeader = true;
  } else {
    hop = CorrelationHeader::exitHopOf(exitCall, transactionLimits(), logger());
  }
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return correlationHeader_.outgoingTextFor(hop, exitGuid);
}

}  // namespace agent
}  // namespace zent
