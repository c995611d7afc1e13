// The snapshot and call-graph operations of the application agent: what the
// host hands over for the snapshot of a transaction in flight, and the call
// graph a trusted host builds frame by frame. Each looks its transaction or
// exit call up and forwards to the context, which decides what the snapshot
// keeps.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "app_agent/app_agent.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/snapshots/call_graph_element.h"
#include "app_agent/transactions/business_transaction_context.h"

namespace zent {
namespace agent {

// An unknown handle answers false, the same as a transaction without a snapshot, so the result
// alone does not tell the two apart.
bool AppAgent::needSnapshot(TransactionHandle handle) {
  const auto context = lookupTransaction(handle, "needSnapshot");
  if (!context) return false;
  const bool required = context->hasSnapshot();
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "isSnapshotRequired called for %1% result: %2%", hexId(handle),
           required ? 1 : 0);
  return required;
}

// Returns nothing, so a caller that must know the outcome has to ask needSnapshot, which reads the
// context's own answer.
void AppAgent::setSnapshotRequired(TransactionHandle handle) {
  const auto context = lookupTransaction(handle, "setSnapshotRequired");
  if (!context) return;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Marking transaction %1% to require a snapshot", hexId(handle));
  context->setSnapshotRequired();
}

// Taking the pointer by reference lets the lookup run before ownership is given up: with an
// unknown handle the caller can still use or free the data. After a successful lookup the caller
// must treat it as handed over. A null pointer is not tested here and reaches the context as it
// is.
void AppAgent::addCallGraphDataToTransactionSnapshot(TransactionHandle handle, std::unique_ptr<CallGraphData>& data) {
  const auto context = lookupTransaction(handle, "addCallGraphDataToTransactionSnapshot");
  if (!context) return;  // the data stays with the caller
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Adding call graph data to transaction %1%", hexId(handle));
  context->addCallGraphData(std::move(data));
}

// The accessor is passed on unread, so with an unknown handle no request data is fetched through
// it.
void AppAgent::addHttpDataToTransactionSnapshot(TransactionHandle handle, const RequestDataAccessor& accessor) {
  const auto context = lookupTransaction(handle, "addHttpDataToTransactionSnapshot");
  if (!context) return;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Adding httpdata to transaction %1%", hexId(handle));
  context->addHttpData(accessor);
}

// The kind goes through as a plain number, with no range test at this level.
void AppAgent::addDataToTransactionSnapshot(TransactionHandle handle, std::int32_t kind, const std::string& name,
                                            const std::string& value) {
  const auto context = lookupTransaction(handle, "addDataToTransactionSnapshot");
  if (!context) return;
  context->addData(kind, name, value);
}

void AppAgent::setUrlInTransactionSnapshot(TransactionHandle handle, const std::string& url) {
  const auto context = lookupTransaction(handle, "setUrlInTransactionSnapshot");
  if (!context) return;
  context->setSnapshotUrl(url);
}

void AppAgent::setHttpParamsInTransactionSnapshot(TransactionHandle handle, const std::string& url,
                                                  const std::string& method, std::int32_t statusCode) {
  const auto context = lookupTransaction(handle, "setHttpParamsInTransactionSnapshot");
  if (!context) return;
  context->setHttpParams(url, method, statusCode);
}

// --- Call graphs built frame by frame --------------------------------------------

CallGraphElement* AppAgent::beginFrameInBusinessTransaction(TransactionHandle handle, std::int32_t frameType,
                                                            const char* className, const char* methodName,
                                                            const char* fileName, std::int32_t lineNumber) {
  // The returned element is the caller's key for endFrameInBusinessTransaction, which takes no
  // transaction handle. With an unknown handle no frame is opened, and handing the resulting null
  // to the end call is merely logged and answered with false.
  const auto context = lookupTransaction(handle, "beginFrameInBusinessTransaction");
  if (!context) return nullptr;
  return context->beginFrame(frameType, className, methodName, fileName, lineNumber);
}

// Ends a frame known only by its address, so the owning transaction has to be searched for. False
// means that the frame was null, that no held transaction has it open, or that the context itself
// answered false.
bool AppAgent::endFrameInBusinessTransaction(const CallGraphElement* frame, std::int32_t timeTakenMs) {
  static constexpr const char* kOperation = "endFrameInBusinessTransaction";
  if (frame == nullptr) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing null frame to %1%", kOperation);
    return false;
  }
  // The frame's context is found among the held transactions by address
  // alone: a frame that has ended may be gone already.
  std::shared_ptr<BusinessTransactionContext> owner;
  // The lambda passes the bare pointer on and reads nothing through it. The shared pointer found
  // is copied into owner, so the context stays alive through endFrame even if its handle is
  // released meanwhile.
  if (const auto* held = transactionHandles_.findIf(
          [frame](const std::shared_ptr<BusinessTransactionContext>& context) {
            return context->holdsOpenFrame(frame);
          })) {
    owner = *held;
  }
  if (!owner) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing invalid frame %1% to %2%", hexId(frame), kOperation);
    return false;
  }
  return owner->endFrame(frame, timeTakenMs);
}

// Both lookups must succeed before anything is attached. The transaction comes first, so with two
// bad handles the exit call is not even looked up.
bool AppAgent::addExitCallToTopFrame(TransactionHandle handle, ExitCallHandle exitCallHandle, std::int32_t value) {
  static constexpr const char* kOperation = "addExitCallToTopFrame";
  const auto context = findTransaction(handle, kOperation);
  if (!context) return false;
  const HeldExitCall held = lookupExitCall(exitCallHandle, "Passing null exit call to addExitCallToTopFrame", kOperation);
  if (!held) return false;
  return context->addExitCallToTopFrame(held.exitCall, value);
}

// The exit call is looked up before the frame is tested, so when both are null only the exit
// call's failure is handled.
void AppAgent::addExitCallToCallElement(ExitCallHandle handle, CallElement* frame) {
  static constexpr const char* kOperation = "addExitCallToCallElement";
  const HeldExitCall held = lookupExitCall(handle, "addExitCallToCallElement called on a null exit call", kOperation);
  if (!held) return;
  if (frame == nullptr) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing null frame to %1%", kOperation);
    return;
  }
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Adding call element %1% to exit call %2%", hexId(frame),
           hexId(handle));
  // The exit call writes into the caller's element through a reference, so the element must stay
  // valid during the call; this method neither keeps nor frees it.
  held.exitCall->fillCallElement(*frame);
}

}  // namespace agent
}  // namespace zent
