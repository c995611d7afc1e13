#pragma once

// A concrete transaction context for tests, made the way the transaction
// factory makes one (a header parsed for this tier and the shared agent
// state). Reported errors go unfiltered onto the context's error list; an
// exit call's header is given "exitguid" = "1|<n>" for the n-th request and
// the text "outgoing".

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_agent/diagnostics/stack_frame.h"
#include "app_agent/transactions/business_transaction_context.h"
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
  static std::shared_ptr<TestBusinessTransactionContext> make(
      const std::string& headerText, const std::shared_ptr<agent::AppAgentStateServices>& agentState,
      std::int64_t componentId = 9) {
    auto header = std::make_unique<agent::CorrelationHeader>(headerText, componentId,
                                                             agentState->agentState().logger());
    return std::make_shared<TestBusinessTransactionContext>(std::move(header), agentState);
  }

  using BusinessTransactionContext::setState;
  using BusinessTransactionContext::snapshotRecord;

  // Keeps the error as reported, newest first, on the context's own list.
  void reportError(const std::string& keyPrefix, const std::string& name, const std::string& summary,
                   const std::string& message, const std::string& detailName, const std::string& detailText,
                   const std::vector<agent::StackFrame>& frames, std::int32_t httpStatusCode, bool countsAsError,
                   bool nameAsSummary) override {
    agent::TransactionErrorRecord record;
    record.keyPrefix = keyPrefix;
    record.name = name;
    record.summary = summary;
    record.message = message;
    record.stackTrace = frames;
    record.httpStatusCode = httpStatusCode;
    record.countsAsError = countsAsError;
    record.nameAsSummary = nameAsSummary;
    record.detailName = detailName;
    record.detailText = detailText;
    addErrorRecord(std::move(record));
  }
  std::string specialiseHeader(agent::CorrelationHeader& header, const agent::ExitCall&) override {
    ++headerRequests;
    header.setValue("exitguid", "1|" + std::to_string(headerRequests));
    return "outgoing";
  }

  int headerRequests = 0;
};

}  // namespace testing
}  // namespace zent
