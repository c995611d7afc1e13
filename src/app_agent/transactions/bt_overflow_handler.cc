/*
 * Tallies transactions that are not monitored under their own name and reports the tally once per
 * window. handleOverflow counts the drop first and then looks for the default transaction, so a
 * drop is counted even when no transaction can be returned. reportOverflows turns the tally into a
 * single warning event, has the transaction logger write its own account, and opens the next
 * window.
 */
#include "app_agent/transactions/bt_overflow_handler.h"

#include <exception>
#include <map>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/agent_state.h"
#include "agent/constants.h"
#include "agent/event_registry.h"
#include "agent/log.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_registry.h"

namespace zent {
namespace agent {

// Leaves registry_ null: such a handler can count and report, but its handleOverflow fails the
// check and returns null.
BTOverflowHandler::BTOverflowHandler(AgentState& agentState, const std::string& agentKind,
                                     BusinessTransactionLogger& transactionLogger)
    : OverflowHandler(agentState),
      Loggable(agentState.logger()),
      transactionLogger_(&transactionLogger),
      overflowLimitKey_{kOverflowLimitReachedName, agentKind} {}

BTOverflowHandler::BTOverflowHandler(AgentState& agentState, const std::string& agentKind,
                                     BusinessTransactionLogger& transactionLogger, BusinessTransactionRegistry& registry)
    : BTOverflowHandler(agentState, agentKind, transactionLogger) {
  // Assigned in the body because a delegating constructor cannot have member initialisers of its
  // own.
  registry_ = &registry;
}

std::shared_ptr<BusinessTransaction> BTOverflowHandler::handleOverflow(const std::string& name,
                                                                       const std::string& entryPointType) {
  recordDroppedTransaction(name, entryPointType);
  if (!ZENT_CHECK(*logger_, (registry_ != nullptr), "transaction overflow handler without a registry")) return nullptr;
  const BusinessTransactionKey defaultKey(kDefaultTransactionName, overflowLimitKey_.entryPointType);
  if (auto found = registry_->findTransaction(defaultKey, true)) return found;
  return registry_->createTransaction(defaultKey, true);
}

void BTOverflowHandler::recordDroppedTransaction(const std::string& name, const std::string& entryPointType) {
  // Tested before any lookup: a full window counts held keys under the limit
  // key too.
  if (droppedTransactions_.size() >= kMaxDroppedKeys) {
    recordOverflow(overflowLimitKey_.name, overflowLimitKey_.entryPointType);
  } else {
    recordOverflow(name, entryPointType);
  }
}

void BTOverflowHandler::recordOverflow(const std::string& name, const std::string& entryPointType) {
  const std::uint64_t count = ++droppedTransactions_[DroppedTransactionKey{name, entryPointType}];
  ZENT_LOG_LIMITED(overflowLog_, *logger_, kChannelAgent, LogLevel::DEBUG,
                   "Overflow unmonitored transaction [%1%], count [%2%]", outsideText(name), count);
}

void BTOverflowHandler::reportOverflows() {
  // Read once, so that the event's end and the start of the next window are the same instant and
  // no time falls between two windows.
  const std::int64_t now = agentState_->skewAdjustedTime();
  if (!droppedTransactions_.empty()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Reporting dropped transactions to the controller");
    try {
      EventRegistry& events = agentState_->eventRegistry();
      AgentEventData* event = events.addEvent(zentrovalis::pb::Agent::WARN, zentrovalis::pb::Agent::AGENT_DIAGNOSTICS,
                                              kOverflowKindNames[0]);
      // Without an event the details are skipped, yet the tally is still cleared below, so its
      // counts do not carry over into the next report.
      if (event != nullptr) {
        events.setControllerTimestamp(*event, windowStart_);
        event->set_endtime(now);
        event->set_subtype(kOverflowKindNames[0]);
        // Keyed by name alone: of two keys with one name, the later in the
        // table's order stays.
        std::map<std::string, std::string> details;
        for (const auto& entry : droppedTransactions_) {
          // Three drops of "/cart" with type "NODEJS_WEB" become the detail "/cart" with the value
          // "NODEJS_WEB;3".
          details[entry.first.name] = entry.first.entryPointType + ";" + std::to_string(entry.second);
        }
        setAgentEventDetails(*event, details);
      }
    } catch (const std::exception& e) {
      // The window is closed all the same: the next report starts afresh.
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "Failed to report dropped transactions: %1%", e.what());
    }
    transactionLogger_->logAllDroppedTransactions();
    droppedTransactions_.clear();
  }
  // Moves on even when nothing was dropped, so that the next event's span does not include earlier
  // quiet windows.
  windowStart_ = now;
}

}  // namespace agent
}  // namespace zent
