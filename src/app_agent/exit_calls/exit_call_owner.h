#pragma once

// What an exit call reads of the transaction context that owns it. The
// context implements this interface; the exit call holds it without owning
// it (the context outlives its exit calls). JavaScript thread only.

#include <cstdint>
#include <string>
#include <vector>

namespace zent {
namespace agent {

namespace metrics {
struct MetricPathHop;
}  // namespace metrics

class CallingTransaction;
class CorrelationHeader;
class DataFilterSet;
class ExitCall;
class Logger;
class NodeIdentity;
class TransactionLimits;
struct StackFrame;

class ExitCallOwner {
 public:
  virtual ~ExitCallOwner() = default;

  // The context's logger.
  virtual Logger& logger() const = 0;

  // A copy of the context's correlation header, for an exit call asked for
  // its header before it started; taken so that the scheduler thread's mark
  // on the header cannot race it.
  virtual CorrelationHeader copyCorrelationHeader() const = 0;
  // The exit calls created so far; a new call's sequence number is this + 1.
  virtual std::int32_t exitCallCount() const = 0;

  // Records an error on the transaction. Exit calls pass two empty texts and
  // fromExitCall true.
  virtual void reportError(const std::string& keyPrefix, const std::string& name, const std::string& summary,
                           const std::string& message, const std::string& errorClass,
                           const std::string& errorDetail, const std::vector<StackFrame>& stackFrames,
                           std::int32_t httpStatusCode, bool flag, bool fromExitCall) = 0;

  // The bound business transaction's exit-call records; null until the
  // context is bound.
  virtual CallingTransaction* callingTransaction() const = 0;
  // The incoming chain the context copied when its transaction was bound.
  virtual const std::vector<metrics::MetricPathHop>& incomingChain() const = 0;

  // The agent state's sensitive-data filters, limits and node ids.
  virtual const DataFilterSet& dataFilters() const = 0;
  virtual const TransactionLimits& transactionLimits() const = 0;
  virtual const NodeIdentity& nodeIdentity() const = 0;

  // The newest exit call with this sequence number; null when none.
  virtual ExitCall* findExitCall(std::int32_t sequenceNumber) const = 0;

  // Replaces the exit call's header with a copy of the context's, specialises
  // it for the call and returns the header's text, as the outgoing request
  // carries it. For a call whose header object is read.
  virtual std::string specialiseHeader(CorrelationHeader& header, const ExitCall& exitCall) = 0;
  // The text specialiseHeader gives, written from the context's header
  // without the copy, when the call starts; exitGuid gets the exit GUID the
  // copy would hold.
  virtual std::string writeOutgoingHeader(const ExitCall& exitCall, std::string& exitGuid) = 0;
};

}  // namespace agent
}  // namespace zent
