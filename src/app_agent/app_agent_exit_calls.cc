// The exit-call operations of the application agent: creation through the
// factory of the context's own state, identifying properties, start and
// stop (completing a waiting transaction stop), errors, details and the
// caller's times.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/log.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/diagnostics/stack_frame.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/exit_calls/exit_call_factory.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_registry.h"

namespace zent {
namespace agent {

namespace {

// Creates, describes, starts and stops exit calls, and records errors and times on them. A new
// call comes from the factory of its transaction's own state, passes into the ownership of the
// context and is then entered under a handle, which later operations resolve back to the call and
// its context. Identifying properties have to be added before the start, which may tie the call to
// a backend. Stopping a call removes its handle and may complete a transaction stop that was
// waiting for it. The error overloads all end in addExitCallError.
AppAgentState& stateOf(const BusinessTransactionContext& context) {
  // The cast is unchecked, so it holds only for contexts that were made under an AppAgentState.
  // Going through the context rather than the agent's current state keeps a call with the factory
  // and registries its transaction began with, even after the agent's state is replaced.
  return static_cast<AppAgentState&>(*context.appAgentState());
}

const std::vector<StackFrame> kNoFrames;

}  // namespace

ExitCallHandle AppAgent::createExitCall(TransactionHandle handle, const std::string& exitType,
                                        const std::string& exitSubType, const std::string& category,
                                        const std::string& backendName, bool useBackendConfig) {
  // The empty string is the addKey. The bool that follows it selects the longer overload.
  return createExitCall(handle, exitType, exitSubType, category, backendName, std::string(), useBackendConfig);
}

ExitCallHandle AppAgent::createExitCall(TransactionHandle handle, const std::string& exitType,
                                        const std::string& exitSubType, const std::string& category,
                                        const std::string& backendName, const std::string& addKey,
                                        bool useBackendConfig) {
  return createExitCallOfKind(static_cast<std::int32_t>(ExitCallKind::SYNCHRONOUS), handle, exitType, exitSubType,
                              category, backendName, addKey, useBackendConfig);
}

ExitCallHandle AppAgent::createAsyncExitCall(TransactionHandle handle, const std::string& exitType,
                                             const std::string& exitSubType, const std::string& category,
                                             const std::string& backendName, const std::string& addKey,
                                             bool useBackendConfig) {
  return createExitCallOfKind(static_cast<std::int32_t>(ExitCallKind::ASYNCHRONOUS), handle, exitType, exitSubType,
                              category, backendName, addKey, useBackendConfig);
}

// Has no exit type, subtype, category or backend name, and does not use the backend configuration.
// It passes the empty type check in createExitCallOfKind because that check exempts this kind.
ExitCallHandle AppAgent::createAsyncInProcessExitCall(TransactionHandle handle, const std::string& addKey) {
  const std::string empty;
  return createExitCallOfKind(static_cast<std::int32_t>(ExitCallKind::ASYNCHRONOUS_IN_PROCESS), handle, empty, empty,
                              empty, empty, addKey, false);
}

// Shared path of the separate create operations. It returns a null handle when the type is
// missing, the transaction is not found or the factory makes no call. The kind travels as a plain
// integer, so callers cast the enum value.
ExitCallHandle AppAgent::createExitCallOfKind(std::int32_t kind, TransactionHandle handle,
                                              const std::string& exitType, const std::string& exitSubType,
                                              const std::string& category, const std::string& backendName,
                                              const std::string& addKey, bool useBackendConfig) {
  if (exitType.empty() && kind != static_cast<std::int32_t>(ExitCallKind::ASYNCHRONOUS_IN_PROCESS)) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing null exitPointType to createExitCall");
    return nullptr;
  }
  const auto context = findTransaction(handle, "createExitCall");
  if (!context) return nullptr;
  // An empty subtype falls back to the type: type "HTTP" with subtype "" is created as "HTTP" and
  // "HTTP". For an in-process call both stay empty.
  std::unique_ptr<ExitCall> exitCall = stateOf(*context).exitCallFactory().create(
      kind, *context, exitType, exitSubType.empty() ? exitType : exitSubType, category, backendName, addKey,
      useBackendConfig);
  if (!exitCall) return nullptr;
  // Taken before the move, which leaves exitCall null. The object itself does not move, so the
  // pointer stays good while the context owns the call.
  ExitCall* created = exitCall.get();
  context->exitCallCreated(std::move(exitCall));
  // The context receives the call before the handle is entered, so a handle given out refers to a
  // call that already has an owner.
  return enterExitCall(created, context);
}

void AppAgent::addIdentifyingProperty(ExitCallHandle handle, const std::string& name, const std::string& value) {
  const HeldExitCall held =
      lookupExitCall(handle, "Adding identifying property to a null exit call", "addIdentifyingProperty");
  if (held) addIdentifyingPropertyTo(*held.exitCall, handle, name, value);
}

// Shared by the single-property operation and the combined start, which already has the call and
// so avoids another lookup. The handle is used only for the log text.
void AppAgent::addIdentifyingPropertyTo(ExitCall& exitCall, ExitCallHandle handle, const std::string& name,
                                        const std::string& value) {
  // Properties are closed once a backend is set, and a late one is ignored with a warning instead
  // of changing the call.
  if (exitCall.hasBackend()) {
    // The value was not stored, so it never went through the storage
    // filters: it stays out of the log.
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Adding identifying property to an exit call that already has a backend and has started, property: "
             "%1%, value: %2%",
             outsideText(name), std::string());
    return;
  }
  exitCall.addIdentifyingProperty(name, value);
  // Logged as stored, after the URL and query-string filters.
  const IdentifyingProperties& stored = exitCall.identifyingProperties();
  // The level is tested first, so the stored value is not fetched and formatted when debug logging
  // is off. The has() test covers a property that is not among the stored ones after the add.
  if (logger().wouldLog(kChannelAgent, LogLevel::DEBUG) && stored.has(name)) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Added property %1%=%2% to exit call %3%", outsideText(name),
             outsideText(stored.get(name, logger())), hexId(handle));
  }
}

void AppAgent::startExitCall(ExitCallHandle handle) {
  const HeldExitCall held = lookupExitCall(handle, "Calling start on a null exit call", "startExitCall");
  if (held) startFoundExitCall(*held.exitCall, *held.context, handle);
}

// Expects a call that has been found already, together with the context it belongs to, because the
// backend registry is taken from that context's state.
void AppAgent::startFoundExitCall(ExitCall& exitCall, BusinessTransactionContext& context, ExitCallHandle handle) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Started exit call %1% with properties %2%", hexId(handle),
           propertiesLogText(exitCall.identifyingProperties()));
  // In-process calls and calls with correlation disabled start without being associated with a
  // backend. For the others this comes before start(), when the identifying properties added so
  // far are in place.
  if (exitCall.kind() != ExitCallKind::ASYNCHRONOUS_IN_PROCESS && !exitCall.correlationDisabled()) {
    stateOf(context).backendRegistry().associateExitCall(exitCall);
  }
  exitCall.start();
  // The context is told only after start(), so it sees a call that has already been started.
  context.exitCallStarted(exitCall);
}

// Does in one operation what would otherwise take a create, a details call, several property calls
// and a start, with a single transaction lookup. The call is synchronous and has an empty addKey.
// Steps that fail return a null handle before the call is started.
ExitCallHandle AppAgent::startExitCall(TransactionHandle handle, const std::string& exitType,
                                       const std::string& exitSubType, const std::string& category,
                                       const std::string& backendName, bool useBackendConfig,
                                       const std::string& details,
                                       const std::pair<std::string, std::string>* properties, std::size_t count) {
  if (exitType.empty()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing null exitPointType to createExitCall");
    return nullptr;
  }
  // Nothing below runs outside code: the context stays in its entry.
  const auto* entry = peekFoundTransaction(handle, "createExitCall");
  if (entry == nullptr) return nullptr;
  // A reference to the entry's own pointer, not a copy, so it adds no ownership. It stays valid
  // only while the entry is in place, so a step added below must not remove the transaction or run
  // outside code.
  const std::shared_ptr<BusinessTransactionContext>& context = *entry;
  std::unique_ptr<ExitCall> made = stateOf(*context).exitCallFactory().create(
      static_cast<std::int32_t>(ExitCallKind::SYNCHRONOUS), *context, exitType,
      exitSubType.empty() ? exitType : exitSubType, category, backendName, std::string(), useBackendConfig);
  if (!made) return nullptr;
  // Bound before the move for the same reason as in createExitCallOfKind: made is null afterwards,
  // while the call lives on in the context.
  ExitCall& exitCall = *made;
  context->exitCallCreated(std::move(made));
  const ExitCallHandle created = enterExitCall(&exitCall, context);
  // Without a handle the caller could not stop the call later, so it is not started.
  if (created == nullptr) return nullptr;
  exitCall.setDetails(details);
  // Runs before the start, since a call with a backend refuses further properties. With count 2 it
  // adds properties[0] and then properties[1]; with count 0 the pointer is never read, so it may
  // be null.
  for (std::size_t i = 0; i < count; ++i) {
    addIdentifyingPropertyTo(exitCall, created, properties[i].first, properties[i].second);
  }
  startFoundExitCall(exitCall, *context, created);
  return created;
}

// Stops the call first, then removes its handle, and only then looks at the transaction. A handle
// that does not validate does nothing, so a transaction's waiting stop is not touched by it.
void AppAgent::stopExitCall(ExitCallHandle handle) {
  const HeldExitCall held = validateHeldExitCall(handle);
  if (!held) return;
  ExitCall* exitCall = held.exitCall;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Stopped exit call %1%", hexId(handle));
  exitCall->stop();
  eraseExitCall(exitCall);
  const auto& context = held.context;
  // The transaction was asked to stop while exit calls were open, so the end of this call is the
  // moment to try again. In any other state the transaction is left alone.
  if (context->state() == ContextState::WAITING_FOR_EXIT_CALLS) {
    stateOf(*context).businessTransactionRegistry().stopContext(*context);
    // The retry may leave the context waiting, for example on another open call. Its entry is then
    // kept, so that the stop of that call can try again; it is erased only once the state is
    // STOPPED.
    if (context->state() == ContextState::STOPPED) eraseTransaction(context.get());
  }
}

// Common end of the exit call error overloads, which differ in what they leave empty and in
// defaultName. Unlike the transaction errors, the HTTP code is not matched against the error
// registry here but goes to the call as given.
void AppAgent::addExitCallError(ExitCallHandle handle, const std::string& keyPrefix, const std::string& errorName,
                                const std::string& summary, const std::string& message,
                                const std::vector<StackFrame>& frames, std::int32_t httpCode,
                                bool errorSnapshotAllowed, bool defaultName) {
  const HeldExitCall held = validateHeldExitCall(handle);
  if (!held) return;
  ExitCall* exitCall = held.exitCall;
  // The call's own errorName() stands in only when the caller allows it and gave no name. With
  // defaultName false, an empty name is passed on as it is.
  if (defaultName && errorName.empty()) {
    exitCall->addError(keyPrefix, exitCall->errorName(), summary, message, frames, httpCode, errorSnapshotAllowed);
  } else {
    exitCall->addError(keyPrefix, errorName, summary, message, frames, httpCode, errorSnapshotAllowed);
  }
}

void AppAgent::addErrorToExitCall(ExitCallHandle handle, const std::string& keyPrefix, const std::string& errorName,
                                  const std::string& summary, const std::string& message,
                                  const std::vector<StackFrame>& frames, bool errorSnapshotAllowed) {
  addExitCallError(handle, keyPrefix, errorName, summary, message, frames, 0, errorSnapshotAllowed, false);
}

// Carries no name, so the call's own error name is used. The overload with an HTTP code differs
// only by the integer before the last argument; this one reports code 0.
void AppAgent::addErrorWithStackTraceToExitCall(ExitCallHandle handle, const std::string& message,
                                                const std::vector<StackFrame>& frames, bool errorSnapshotAllowed) {
  addExitCallError(handle, std::string(), std::string(), std::string(), message, frames, 0, errorSnapshotAllowed,
                   true);
}

void AppAgent::addErrorToExitCall(ExitCallHandle handle, const std::string& errorName, const std::string& message,
                                  bool errorSnapshotAllowed) {
  addExitCallError(handle, std::string(), errorName, std::string(), message, kNoFrames, 0, errorSnapshotAllowed,
                   false);
}

// The name is optional here: an empty one is replaced by the call's own, while a given one is
// kept. The addErrorToExitCall overload with the same parameters passes an empty name through
// instead.
void AppAgent::addErrorWithStackTraceToExitCall(ExitCallHandle handle, const std::string& keyPrefix,
                                                const std::string& errorName, const std::string& summary,
                                                const std::string& message, const std::vector<StackFrame>& frames,
                                                std::int32_t httpCode, bool errorSnapshotAllowed) {
  addExitCallError(handle, keyPrefix, errorName, summary, message, frames, httpCode, errorSnapshotAllowed, true);
}

void AppAgent::addErrorWithStackTraceToExitCall(ExitCallHandle handle, const std::string& message,
                                                const std::vector<StackFrame>& frames, std::int32_t httpCode,
                                                bool errorSnapshotAllowed) {
  addExitCallError(handle, std::string(), std::string(), std::string(), message, frames, httpCode,
                   errorSnapshotAllowed, true);
}

// Has a code but no stack trace, and an empty errorName is not replaced.
void AppAgent::addHttpErrorToExitCall(ExitCallHandle handle, const std::string& errorName,
                                      const std::string& message, std::int32_t httpCode, bool errorSnapshotAllowed) {
  addExitCallError(handle, std::string(), errorName, std::string(), message, kNoFrames, httpCode,
                   errorSnapshotAllowed, false);
}

void AppAgent::addErrorToExitCall(ExitCallHandle handle, const std::string& keyPrefix, const std::string& errorName,
                                  const std::string& summary, const std::string& message,
                                  const std::vector<StackFrame>& frames, std::int32_t httpCode,
                                  bool errorSnapshotAllowed) {
  addExitCallError(handle, keyPrefix, errorName, summary, message, frames, httpCode, errorSnapshotAllowed, false);
}

void AppAgent::setExitCallDetails(ExitCallHandle handle, const std::string& details) {
  const HeldExitCall held = lookupExitCall(handle, "Setting details for a null exit call", "setExitCallDetails");
  if (held) held.exitCall->setDetails(details);
}

void AppAgent::setExitCallTimeTaken(ExitCallHandle handle, std::int64_t millis) {
  const HeldExitCall held =
      lookupExitCall(handle, "Setting time taken for a null exit call", "setExitCallTimeTaken");
  if (!held) return;
  held.exitCall->overrideTimeTaken(millis);
  // The changed duration may alter whether the transaction counts as slow, so the context checks
  // again after the override. Called earlier, it would still see the old time.
  held.context->checkSlowAfterTimeTaken();
}

void AppAgent::setExitCallStartTime(ExitCallHandle handle, std::int64_t millis) {
  const HeldExitCall held =
      lookupExitCall(handle, "Setting start time for a null exit call", "setExitCallStartTime");
  // Only the start time is replaced. No slowness check follows, unlike after setExitCallTimeTaken.
  if (held) held.exitCall->overrideStartTime(millis);
}

void AppAgent::addExitCallSnapshotProperty(ExitCallHandle handle, const std::string& name, const std::string& value) {
  const HeldExitCall held = validateHeldExitCall(handle);
  if (held) held.exitCall->addSnapshotProperty(name, value);
}

void AppAgent::disableResolutionForExitCall(ExitCallHandle handle) {
  const HeldExitCall held =
      lookupExitCall(handle, "Disabling agent resolution on a null exit call", "disableResolutionForExitCall");
  if (!held) return;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Disabling agent resolution to exit call %1%", hexId(handle));
  held.exitCall->disableResolution();
}

}  // namespace agent
}  // namespace zent
