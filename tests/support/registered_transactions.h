#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/transactions/business_transaction_registry.h"

namespace zent {
namespace testing {

// The controller's registration answer for transactions the agent has seen:
// each (name, id) of the entry point type becomes registered with that id.
inline void registerTransactions(agent::AppAgentState& state, const std::string& entryPointType,
                                 std::int64_t componentId,
                                 const std::vector<std::pair<std::string, std::int64_t>>& names) {
  agent::BusinessTransactionRegistry::TransactionRecords registered;
  for (const auto& name : names) {
    auto* record = registered.Add();
    record->set_internalname(name.first);
    record->set_entrypointtype(entryPointType);
    record->set_componentid(componentId);
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(name.second);
  }
  state.businessTransactionRegistry().processRegistrationResponse(
      registered, agent::BusinessTransactionRegistry::TransactionRecords(),
      agent::BusinessTransactionRegistry::TransactionRecords());
}

}  // namespace testing
}  // namespace zent
