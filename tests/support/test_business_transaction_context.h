#pragma once

// A concrete transaction context for tests, made the way the transaction
// factory makes one (a header parsed for this tier and the shared agent
// state, in the memory the factory uses). An exit call's header is given "exitguid" = "1|<n>" for the n-th
// request and the text "outgoing", unless realHeaders asks for the context's
// own outgoing header.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_state.h"
#include "agent/node_identity.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_factory.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace testing {

class TestBusinessTransactionContext : public agent::BusinessTransactionContext {
 public:
  TestBusinessTransactionContext(std::unique_ptr<agent::CorrelationHeader> header,
                                 std::shared_ptr<agent::AppAgentStateServices> agentState,
                                 std::string threadName = std::string())
      : BusinessTransactionContext(std::move(header), std::move(agentState), std::move(threadName)) {}

  // A context for the incoming header text, parsed for the given component.
  // An empty text for the node's own component is passed as no header, as
  // the agent starts a request without one (the context makes its empty
  // header in place).
  static std::shared_ptr<TestBusinessTransactionContext> make(
      const std::string& headerText, const std::shared_ptr<agent::AppAgentStateServices>& agentState,
      std::int64_t componentId = 9) {
    std::unique_ptr<agent::CorrelationHeader> header;
    if (!headerText.empty() || componentId != agentState->agentState().nodeIdentity().componentId) {
      header = std::make_unique<agent::CorrelationHeader>(headerText, componentId, agentState->agentState().logger());
    }
    // In the memory the transaction factory makes contexts in.
    return agent::makeContextInKeptMemory<TestBusinessTransactionContext>(std::move(header), agentState);
  }

  using BusinessTransactionContext::setSnapshotTrigger;
  using BusinessTransactionContext::setState;
  using BusinessTransactionContext::snapshotRecord;

  std::string specialiseHeader(agent::CorrelationHeader& header, const agent::ExitCall& exitCall) override {
    if (realHeaders) return BusinessTransactionContext::specialiseHeader(header, exitCall);
    header = copyCorrelationHeader();
    header.setValue("exitguid", "1|" + std::to_string(headerRequests));
    return "outgoing";
  }
  // Counts the headers made at start; the exit GUID is "1|" and the count.
  std::string writeOutgoingHeader(const agent::ExitCall& exitCall, std::string& exitGuid) override {
    if (realHeaders) return BusinessTransactionContext::writeOutgoingHeader(exitCall, exitGuid);
    ++headerRequests;
    exitGuid = "1|" + std::to_string(headerRequests);
    return "outgoing";
  }

  int headerRequests = 0;
  // Set: exit calls get the context's real outgoing header.
  bool realHeaders = false;
};

// Makes test contexts; counts them and keeps the last one made.
class TestBusinessTransactionFactory : public agent::BusinessTransactionFactory {
 public:
  std::shared_ptr<agent::BusinessTransactionContext> create(std::unique_ptr<agent::CorrelationHeader> header,
                                                            std::shared_ptr<agent::AppAgentStateServices> agentState,
                                                            const std::string& name) override {
    auto context = agent::makeContextInKeptMemory<TestBusinessTransactionContext>(std::move(header),
                                                                                  std::move(agentState), name);
    ++created;
    last = context;
    return context;
  }

  int created = 0;
  std::weak_ptr<TestBusinessTransactionContext> last;
};

}  // namespace testing
}  // namespace zent
