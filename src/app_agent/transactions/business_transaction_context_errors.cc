/*
 * Takes errors reported on a transaction and later turns them into registered diagnostics.
 * reportError rejects or filters the input, may start an error snapshot, and queues a record
 * through addErrorRecord. filterErrorDiagnostics then walks the queued records, registers each
 * with the diagnostic registry, and adds to the caller's ErrorDiagnostics what the registry's
 * exclusions and limits let through. Registration is thus put off until that walk, and reportError
 * itself touches no diagnostic item.
 */
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/log.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/diagnostics/diagnostic_data.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/diagnostics/stack_trace.h"
#include "app_agent/error_registry.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/metrics/diagnostic_metric.h"
#include "app_agent/snapshots/snapshot_collection_state.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

namespace {

// Every agent type applies the error registry's message rules here except
// this one, whose host applies them itself.
const char kDotNetAgentType[] = "DOT_NET_APP_AGENT";

// The address tells contexts apart in log lines; it identifies one only while that context is
// alive.
std::string contextAddress(const BusinessTransactionContext& context) {
  std::ostringstream out;
  out << static_cast<const void*>(&context);
  return out.str();
}

}  // namespace

void BusinessTransactionContext::reportError(const std::string& keyPrefix, const std::string& name,
                                             const std::string& summary, const std::string& message,
                                             const std::string& detailName, const std::string& detailText,
                                             const std::vector<StackFrame>& frames, std::int32_t httpStatusCode,
                                             bool countsAsError, bool nameAsSummary) {
  if (name.empty()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "calling reportError with empty name on transaction %1%",
             contextAddress(*this));
    return;
  }
  // A prefixed error is registered later by prefix, name and summary together, so a prefix without
  // a summary is refused here.
  if (!keyPrefix.empty() && summary.empty()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "calling reportError with non-empty key prefix %1% but empty summary on transaction %2%",
             outsideText(keyPrefix), contextAddress(*this));
    return;
  }
  // The rules see the raw message, before the data filters change it. A match ends the call before
  // any snapshot or record, so an ignored error leaves no trace on the transaction.
  if (appAgentState_->agentInfo().agentType != kDotNetAgentType &&
      appAgentState_->errorRegistry().matchMessage(message)) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Ignoring error with name \"%1%\" code %2% during transaction %3%",
             outsideText(name), httpStatusCode, contextAddress(*this));
    return;
  }
  // The message is filtered before it is logged: a raw message may carry
  // what the filters hide.
  std::string filteredMessage = dataFilters().filterThrowable(message);
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "reportError invoked: name=\"%1%\" message \"%2%\" httpStatusCode=%3%",
           outsideText(name), outsideText(filteredMessage), httpStatusCode);

  // This call releases snapshotMutex_ before addErrorRecord takes errorsMutex_, so the two locks
  // are not nested here.
  startErrorSnapshot(countsAsError);

  TransactionErrorRecord record;
  record.keyPrefix = keyPrefix;
  record.name = name;
  record.summary = summary;
  record.message = std::move(filteredMessage);
  record.stackTrace = frames;
  record.httpStatusCode = httpStatusCode;
  record.countsAsError = countsAsError;
  record.nameAsSummary = nameAsSummary;
  record.detailName = detailName;
  record.detailText = detailText;
  // Only prefixed errors lose their frames here; an error known by name alone keeps them whatever
  // the controller supports.
  if (!keyPrefix.empty() && record.hasStackTrace() && !appAgentState_->appControllerSession().supportsStackTraceAdds()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Dropping stack trace for error %1%  with message %2% because the controller does not support stack "
             "trace ADDs",
             outsideText(keyPrefix), outsideText(record.message));
    record.stackTrace.clear();
  }
  addErrorRecord(std::move(record));
}

// Gives an error that counts its own snapshot if the transaction is bound, has none yet and the
// limits allow it. The lock spans the test and the creation, so two threads reporting at once
// cannot both start one. A snapshot that already exists keeps its kind and changes only its
// trigger, even for an error that does not count.
void BusinessTransactionContext::startErrorSnapshot(bool countsAsError) {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  if (businessTransaction_ && !snapshot_ && countsAsError) {
    SnapshotCollectionState& collection = businessTransaction_->snapshotCollectionState();
    SnapshotOverflowHandler& limits = businessTransaction_->registry().snapshotOverflowHandler();
    // The transaction's own allowance is asked first; the shared limits are consulted only if it
    // agrees. Both are charged below, before the snapshot is created.
    if (collection.allowErrorSnapshot() && limits.allowSnapshot(SnapshotKind::BT_SNAPSHOT_ERROR)) {
      limits.snapshotStarted(SnapshotKind::BT_SNAPSHOT_ERROR);
      collection.countErrorSnapshot();
      // The variant for a caller that already holds snapshotMutex_, which is a std::mutex and
      // cannot be locked twice by one thread.
      createSnapshotLocked();
      snapshotKind_ = SnapshotKind::BT_SNAPSHOT_ERROR;
    } else {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Skipping snapshot for BT %1% (bt ID %2%) as snapshot limit hit",
               contextAddress(*this), businessTransaction_->getId());
    }
  }
  // Any snapshot the transaction collects is now labelled by its error.
  if (snapshot_) snapshotTrigger_ = SnapshotTrigger::ERROR_SAMPLING;
}

// Adds to out without resetting it, and registers items and records metrics as it goes, so a
// second call over the same records would count their errors again despite the const.
void BusinessTransactionContext::filterErrorDiagnostics(ErrorDiagnostics& out) const {
  DiagnosticRegistry& registry = appAgentState_->diagnosticRegistry();
  std::vector<DiagnosticData*> listed;
  for (const TransactionErrorRecord& error : errors_) {
    const std::int32_t code = error.httpStatusCode;
    // Counted before any exclusion and whatever countsAsError says: 150, 404 and 500 count, while
    // 0, 204, 302 and negative codes do not.
    if ((code >= 1 && code <= 199) || code >= 400) ++out.httpErrors;

    listed.clear();
    if (error.hasStackTrace()) {
      DiagnosticData& errorItem = error.keyPrefix.empty()
                                      ? registry.registerErrorByNameWithStackTraces(error.name)
                                      : registry.registerErrorWithStackTraces(error.keyPrefix, error.name,
                                                                              error.summary);
      // The error must precede its trace: the loop below looks for the trace at the next index,
      // and pairs them by the error's key, under which the trace is registered.
      listed.push_back(&errorItem);
      listed.push_back(&registry.registerStackTrace(errorItem.key(), std::make_unique<StackTrace>(error.stackTrace)));
    } else if (!error.keyPrefix.empty()) {
      listed.push_back(&registry.registerError(error.keyPrefix, error.name, error.summary));
    } else {
      listed.push_back(&registry.registerErrorByName(error.name, error.nameAsSummary ? error.name : error.message));
    }

    for (std::size_t i = 0; i < listed.size(); ++i) {
      DiagnosticData& item = *listed[i];
      const std::string& typeName = diagnosticTypeName(item.type());
      if (item.excluded()) continue;
      // A blacklisted item that is also controller limited passes this test, so that it can reach
      // the step below that sets the controller limit flags.
      if (item.blacklisted() && !item.controllerLimited()) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
                 "Excluding diagnostic with type %1% and key %2% because it is blacklisted.", typeName,
                 outsideText(item.key()));
        continue;
      }
      if (item.blacklistLimited()) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
                 "Excluding diagnostic with type %1% and key %2% because it is blacklist limited.", typeName,
                 outsideText(item.key()));
        continue;
      }
      if (item.agentLimited()) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
                 "Excluding diagnostic with type %1% and key %2% because its type's ADD registration limit has been "
                 "hit.",
                 typeName, outsideText(item.key()));
        if (registry.isErrorTypeLimited() && !out.partialErrorInfo) {
          ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Setting 'partial error info' flag on BT context.");
          out.partialErrorInfo = true;
        }
        continue;
      }
      const bool errorWithTrace = item.type() == kDiagnosticTypeError && item.hasStackTraces();
      // An error with a trace is reported only together with it, so the trace is put through the
      // same tests ahead of its own turn. If one fails, the error is skipped here and the trace is
      // skipped on the next pass.
      if (errorWithTrace && i + 1 < listed.size()) {
        const DiagnosticData& trace = *listed[i + 1];
        if (trace.type() == kDiagnosticTypeStackTrace && trace.name() == item.key()) {
          // Each reason is itself the log format, so it must keep exactly one placeholder for the
          // error's name.
          const char* reason = nullptr;
          if (trace.excluded()) {
            reason = "Excluding stack trace error %1% because its trace is excluded.";
          } else if (trace.blacklisted() && !trace.controllerLimited()) {
            reason = "Excluding stack trace error %1% because its trace is blacklisted.";
          } else if (trace.blacklistLimited()) {
            reason = "Excluding stack trace error %1% because its trace is blacklist limited.";
          } else if (trace.agentLimited()) {
            reason = "Excluding stack trace error %1% because its trace failed to register due to error ADD "
                     "registration limits.";
          }
          if (reason) {
            ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, reason, outsideText(item.name()));
            continue;
          }
        }
      }
      if (item.controllerLimited() && (!out.partialErrorInfo || !out.controllerLimitReached)) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
                 "Setting 'partial error info' and 'controller limit reached' flags because of controller-limited ADD "
                 "of type %1% with key %2%.",
                 typeName, outsideText(item.key()));
        out.partialErrorInfo = true;
        out.controllerLimitReached = true;
      }
      const bool registeredWithId = item.hasRegisteredId() && item.registeredId() >= 0;
      // An item with no id yet counts, as does one with id 7, but a negative id such as -1 does
      // not. Stack traces are left out so that an error and its trace count once.
      if (item.type() != kDiagnosticTypeStackTrace && (!item.hasRegisteredId() || registeredWithId)) {
        item.metrics().recordErrors(1);
        if (error.countsAsError) ++out.errors;
      }
      // For an error with a trace, the flag is left to the trace's own pass, which comes next.
      if ((registeredWithId || item.controllerLimited()) && !errorWithTrace) out.hasRegisteredError = true;
      // Keyed by the item's address, so errors that resolve to one item gather under one entry,
      // and the entry is usable only while the registry keeps that item.
      out.details[&item].add(error.detailName, error.message, error.detailText);
    }
  }
}

// Stops at the first exit call with a non-empty error message; with no exit calls the answer is
// false.
bool BusinessTransactionContext::hasExitCallText() const {
  for (const auto& exitCall : exitCalls_) {
    if (!exitCall->errorMessage().empty()) return true;
  }
  return false;
}

}  // namespace agent
}  // namespace zent
