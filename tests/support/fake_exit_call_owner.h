/*
 * Stands in for the transaction behind an exit call, answering from public fields that a test sets
 * beforehand and reads afterwards. Reported errors collect in errors, and outgoing headers are
 * numbered by headerRequests, which both header methods share. No exit call or calling transaction
 * is owned here, so the test must keep those it registers alive.
 */
#pragma once

// A transaction context as its exit calls see it. Every value is a settable
// field; errors and header requests are recorded.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/node_identity.h"
#include "agent/node_properties_manager.h"
#include "app_agent/diagnostics/stack_frame.h"
#include "app_agent/exit_calls/exit_call_owner.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_limits.h"
#include "support/capturing_logger.h"

namespace zent {
namespace testing {

class FakeExitCallOwner : public agent::ExitCallOwner {
 public:
  // One reportError call, with its arguments in the same order, since the record is filled by
  // position.
  struct ReportedError {
    std::string keyPrefix, name, summary, message, errorClass, errorDetail;
    std::vector<agent::StackFrame> stackFrames;
    std::int32_t httpStatusCode;
    bool flag;
    bool fromExitCall;
  };

  // filters: the state's sensitive-data filters (the test keeps them alive).
  explicit FakeExitCallOwner(const agent::DataFilterSet* filters = nullptr)
      : header(headerText, 0, logger_), properties(logger_), limits(properties), filters_(filters) {}

  agent::Logger& logger() const override { return logger_; }
  agent::CorrelationHeader copyCorrelationHeader() const override { return header; }
  std::int32_t exitCallCount() const override { return count; }
  void reportError(const std::string& keyPrefix, const std::string& name, const std::string& summary,
                   const std::string& message, const std::string& errorClass, const std::string& errorDetail,
                   const std::vector<agent::StackFrame>& stackFrames, std::int32_t httpStatusCode, bool flag,
                   bool fromExitCall) override {
    errors.push_back(
        {keyPrefix, name, summary, message, errorClass, errorDetail, stackFrames, httpStatusCode, flag, fromExitCall});
  }
  agent::CallingTransaction* callingTransaction() const override { return transaction; }
  const std::vector<agent::metrics::MetricPathHop>& incomingChain() const override { return chain; }
  // Dereferences the constructor's pointer, so a test that reaches this call must have passed
  // filters; the default is null.
  const agent::DataFilterSet& dataFilters() const override { return *filters_; }
  const agent::TransactionLimits& transactionLimits() const override { return limits; }
  const agent::NodeIdentity& nodeIdentity() const override { return identity; }
  // Looks only in the exitCalls map and gives null for an unknown number. The map is separate from
  // count, so a test that needs both sets both.
  agent::ExitCall* findExitCall(std::int32_t sequenceNumber) const override {
    auto found = exitCalls.find(sequenceNumber);
    return found == exitCalls.end() ? nullptr : found->second;
  }
  // Replaces whatever h held with the fake's header, then adds the GUID of the latest request
  // without counting a new one. After one writeOutgoingHeader call this is "1|1", the same GUID
  // that call returned.
  std::string specialiseHeader(agent::CorrelationHeader& h, const agent::ExitCall&) override {
    h = header;
    h.setValue("exitguid", "1|" + std::to_string(headerRequests));
    return outgoingText;
  }
  // Counts the headers made at start; the exit GUID is "1|" and the count.
  std::string writeOutgoingHeader(const agent::ExitCall&, std::string& exitGuid) override {
    // Counts before building the GUID, so the first header gets "1|1" and the second "1|2".
    ++headerRequests;
    exitGuid = "1|" + std::to_string(headerRequests);
    return outgoingText;
  }

  CapturingLogger& capturingLogger() { return logger_; }

 private:
  // Must stay declared above header and properties: members are initialised in declaration order,
  // and the constructor passes the logger to both. It is mutable because the const logger()
  // returns a non-const reference.
  mutable CapturingLogger logger_;

 public:
  // Comes before header, which is constructed from it; likewise properties must precede limits.
  std::string headerText;
  agent::CorrelationHeader header;
  agent::NodePropertiesManager properties;
  agent::TransactionLimits limits;
  agent::NodeIdentity identity;
  std::int32_t count = 0;
  agent::CallingTransaction* transaction = nullptr;
  std::vector<agent::metrics::MetricPathHop> chain;
  std::map<std::int32_t, agent::ExitCall*> exitCalls;
  std::vector<ReportedError> errors;
  std::string outgoingText = "outgoing";
  int headerRequests = 0;

 private:
  const agent::DataFilterSet* filters_;
};

}  // namespace testing
}  // namespace zent
