#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/log_rate_limit.h"
#include "agent/logger.h"
#include "agent/metrics/overflow_handler.h"
#include "app_agent/transactions/business_transaction_logger.h"

namespace zent {
namespace agent {

class BusinessTransaction;
class BusinessTransactionRegistry;

// Counts the transactions dropped in the current reporting window (refused by
// the transaction limit, or marked overflow or invalid by the controller) and
// reports them to the controller as one "OVERFLOW_BT" agent event per report.
// Once kMaxDroppedKeys keys are held, every further drop of the window, of a
// new key or a held one, is counted under "Overflow Limit Reached", so the
// window holds at most kMaxDroppedKeys + 1 keys.
//
// The state's list of overflow handlers owns it; the registry keeps a pointer.
// The transaction logger belongs to the registry and outlives the handler's
// use of it. JavaScript thread only, no lock.
class BTOverflowHandler : public OverflowHandler, public Loggable {
 public:
  static constexpr std::size_t kMaxDroppedKeys = 50;

  // agentKind is the entry-point type of the default transaction
  // ("NODEJS_WEB"), which the overflow-limit key shares.
  BTOverflowHandler(AgentState& agentState, const std::string& agentKind, BusinessTransactionLogger& transactionLogger);
  // The registry's handler: handleOverflow finds or creates the default
  // transaction there.
  BTOverflowHandler(AgentState& agentState, const std::string& agentKind, BusinessTransactionLogger& transactionLogger,
                    BusinessTransactionRegistry& registry);

  // Counts the dropped transaction and returns the default transaction, the
  // one the request gets instead: found in the registry (the controller's
  // list included) or created there. Needs the registry.
  std::shared_ptr<BusinessTransaction> handleOverflow(const std::string& name, const std::string& entryPointType);

  // Counts a dropped transaction of the window, under its own key or, once
  // the window is full, under the overflow-limit key.
  void recordDroppedTransaction(const std::string& name, const std::string& entryPointType);

  // Counts the key and logs its count at DEBUG.
  void recordOverflow(const std::string& name, const std::string& entryPointType);

  // Adds the window's event (unless nothing was dropped or the event window
  // is full), logs all dropped transactions, clears the table and starts the
  // next window at the report time.
  void reportOverflows() override;

  const DroppedTransactionKey& overflowLimitKey() const { return overflowLimitKey_; }
  std::size_t droppedTransactionCount() const { return droppedTransactions_.size(); }

 private:
  BusinessTransactionLogger* transactionLogger_;
  BusinessTransactionRegistry* registry_ = nullptr;
  DroppedTransactionKey overflowLimitKey_;
  DroppedTransactionCounts droppedTransactions_;
  LogRateLimit overflowLog_;  // one line per request turned away
};

}  // namespace agent
}  // namespace zent
