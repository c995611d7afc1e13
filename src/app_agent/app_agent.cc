/*
 * Builds and rebuilds the agent's state, and turns the opaque handles the host passes back into
 * live transactions and exit calls. Construction ends by installing a first state; a reset makes
 * another the same way and moves the queued data across, so the agent information and filters kept
 * here carry over between states. A handle is an object's serial cast to a pointer: entering an
 * object stores it under that serial, and the lookups convert the handle back, search the table
 * and log a warning when they refuse it. Transaction entries share ownership of their context,
 * while exit-call entries pair a raw pointer with a weak reference that tells whether the pointer
 * may still be used.
 */
#include "app_agent/app_agent.h"

#include <cstdint>
#include <utility>

#include "AppAgentEventData.pb.h"
#include "agent/agent_version.h"
#include "agent/default_logger.h"
#include "agent/event_registry.h"
#include "agent/http/analytics_info.h"
#include "agent/http/http_delegate.h"
#include "agent/log.h"
#include "agent/scheduler.h"
#include "app_agent/app_agent_delegate.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/naming/naming_result_cache.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_context_store.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "app_agent/transactions/correlation_header.h"

namespace zent {
namespace agent {

// The other two constructors delegate here, so start() runs once per agent. It is called from the
// body because makeState() reads the delegate, the release queue and the agent information, which
// must be initialised first.
AppAgent::AppAgent(AppAgentDelegate& delegate, const AppAgentInfo& agentInfo, HTTPDelegate& httpDelegate,
                   std::unique_ptr<Logger> logger, const std::string& version, const std::string& sha)
    : Agent(&delegate, httpDelegate, std::move(logger), version, sha),
      appDelegate_(&delegate),
      releaseQueue_(std::make_shared<DeferredReleaseQueue>()),
      agentInfo_(agentInfo),
      namingCache_(std::make_unique<NamingResultCache>()) {
  start();
}

AppAgent::AppAgent(AppAgentDelegate& delegate, const AppAgentInfo& agentInfo, HTTPDelegate& httpDelegate,
                   const std::string& logConfiguration, const std::string& version, const std::string& sha)
    : AppAgent(delegate, agentInfo, httpDelegate, std::make_unique<DefaultLogger>(logConfiguration), version, sha) {}

AppAgent::AppAgent(AppAgentDelegate& delegate, const AppAgentInfo& agentInfo, HTTPDelegate& httpDelegate,
                   const std::string& version, const std::string& sha)
    : AppAgent(delegate, agentInfo, httpDelegate, std::make_unique<DefaultLogger>(std::string()), version, sha) {}

AppAgent::~AppAgent() {
  // Exit-call entries go first because they hold raw pointers to calls owned by the contexts; no
  // entry is then left pointing at a call that dies when the next line releases its context.
  exitCallHandles_.clear();
  transactionHandles_.clear();
  // A context the slow-request timer handed over keeps its state alive, and
  // the state the queue: stop the timer's thread, then let go of those
  // contexts here, on this thread.
  appAgentState()->scheduler().stop();
  // Comes after the stop, so that the timer's thread can no longer hand over a context once the
  // queue has been emptied.
  releaseQueue_->releaseAll();
}

void AppAgent::start() {
  // Must come first: recordRestartEvent() below reaches the event registry through the current
  // state.
  setState(makeState());
  Logger& log = logger();
  ZENT_LOG(log, kChannelEnv, LogLevel::DEBUG, "Agent type: %1%", agentInfo_.agentType);
  ZENT_LOG(log, kChannelEnv, LogLevel::INFO, "Application name: %1%", agentInfo_.appName);
  ZENT_LOG(log, kChannelEnv, LogLevel::INFO, "Tier name: %1%", agentInfo_.tierName);
  ZENT_LOG(log, kChannelEnv, LogLevel::INFO, "Node name: %1%", agentInfo_.nodeName);
  recordRestartEvent();
}

std::shared_ptr<AppAgentState> AppAgent::makeState() {
  // Worked out again for each state, so a reset picks up an analytics host that was set or cleared
  // since the previous state was built.
  const bool analyticsConfigured = !httpDelegate().analyticsInfo().host.empty();
  auto state =
      std::make_shared<AppAgentState>(agentInfo_, logger(), *appDelegate_, analyticsConfigured, releaseQueue_);
  // Before the state is in use: nothing it sends may miss a filter.
  if (sensitiveDataFilters_) state->dataFilters() = *sensitiveDataFilters_;
  return state;
}

void AppAgent::resetAgentState() {
  // The current state is still the old one here. Once resetState() has run, appAgentState() would
  // return the new state and the old queues could no longer be reached this way.
  std::shared_ptr<AppAgentState> next = makeState();
  // Queued data outlives the registration it was gathered under.
  next->takeQueuedDataOf(*appAgentState());
  resetState(std::move(next));
}

std::shared_ptr<AppAgentState> AppAgent::appAgentState() const {
  // The Agent part holds nothing but application agent states.
  return std::static_pointer_cast<AppAgentState>(state());
}

void AppAgent::setAgentMetadata(const std::string& name, const std::string& value) {
  if (state()->initialConfigUpdateReceived()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Cannot set agent metadata after node start");
    return;
  }
  agentInfo_.metadata.emplace(name, value);  // a name already present keeps its value
}

void AppAgent::setSensitiveDataFilters(const std::string& configuration) {
  const auto state = appAgentState();
  if (state->initialConfigUpdateReceived()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Cannot set agent sensitive data filters after node start");
    return;
  }
  // The filters act on the current state at once. The copy for later states is replaced only when
  // reset() returns true, so a configuration it turns down leaves the earlier copy, or null, in
  // place.
  if (state->dataFilters().reset(configuration)) {
    sensitiveDataFilters_ = std::make_unique<DataFilterSet>(state->dataFilters());
  }
}

void AppAgent::btPurgeChecker() { appAgentState()->businessTransactionRegistry().contextStore().purge(); }

// Called from start(), so the event is also recorded when the agent is first constructed, not just
// after a later restart of the node.
void AppAgent::recordRestartEvent() {
  const std::string summary =
      "Agent was re-started, " + formatLog("Node: %1%, Tier: %2%", agentInfo_.nodeName, agentInfo_.tierName);
  state()->eventRegistry().addEvent(zentrovalis::pb::Agent::INFO, zentrovalis::pb::Agent::APP_SERVER_RESTART,
                                    summary);
}

// --- Handles -------------------------------------------------------------------

namespace {

// With 32-bit pointers the cast would drop the upper half of the serial: 1 and 4294967297 would
// both become handle 1, and one object's handle could find another.
static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t), "a handle carries a 64-bit serial");

// The number itself becomes the pointer value, so serial 26 gives 0x1a, the form in which the log
// lines show it. Serial 0 would give a null handle, which the lookups refuse before searching.
const void* handleOfSerial(std::uint64_t serial) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(serial));
}

std::uint64_t serialOf(const void* handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace

TransactionHandle AppAgent::handleOf(const BusinessTransactionContext& context) {
  return handleOfSerial(context.serial());
}

ExitCallHandle AppAgent::handleOf(const ExitCall& exitCall) { return handleOfSerial(exitCall.serial()); }

// Returns a share of the context rather than the table's entry, so the caller can go on using it
// even if the operation erases the handle meanwhile.
std::shared_ptr<BusinessTransactionContext> AppAgent::findTransaction(TransactionHandle handle,
                                                                      const char* operation) const {
  const auto* found = peekFoundTransaction(handle, operation);
  if (found == nullptr) return nullptr;
  return *found;
}

const std::shared_ptr<BusinessTransactionContext>* AppAgent::peekFoundTransaction(TransactionHandle handle,
                                                                                  const char* operation) const {
  // Null is caught here, ahead of the same test in peekTransaction(), because the two warnings
  // name different operations; from here on both paths are the same.
  if (handle == nullptr) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing null transaction context to %1%", "findTransaction");
    return nullptr;
  }
  return peekTransaction(handle, operation);
}

std::shared_ptr<BusinessTransactionContext> AppAgent::lookupTransaction(TransactionHandle handle,
                                                                        const char* operation) const {
  const auto* found = peekTransaction(handle, operation);
  if (found == nullptr) return nullptr;
  return *found;
}

const std::shared_ptr<BusinessTransactionContext>* AppAgent::peekTransaction(TransactionHandle handle,
                                                                             const char* operation) const {
  if (handle == nullptr) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing null transaction context to %1%", operation);
    return nullptr;
  }
  const auto* found = transactionHandles_.find(serialOf(handle));
  if (found == nullptr) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing invalid transaction context %1% to %2%",
             hexId(handle), operation);
    return nullptr;
  }
  return found;
}

AppAgent::HeldExitCall AppAgent::lookupExitCall(ExitCallHandle handle, const char* nullText,
                                                const char* operation) const {
  const ExitCallEntry* found = findLiveExitCall(handle, nullText, operation);
  if (found == nullptr) return {};
  // The contexts are let go on this thread only: a live one stays so.
  HeldExitCall held;
  // The result tests true only if this lock succeeds: without a context the call pointer stays
  // null, so a caller never gets a call whose owner is gone.
  held.context = found->context.lock();
  if (held.context) held.exitCall = found->exitCall;
  return held;
}

ExitCall* AppAgent::peekExitCall(ExitCallHandle handle, const char* nullText, const char* operation) const {
  const ExitCallEntry* found = findLiveExitCall(handle, nullText, operation);
  return found != nullptr ? found->exitCall : nullptr;
}

const AppAgent::ExitCallEntry* AppAgent::findLiveExitCall(ExitCallHandle handle, const char* nullText,
                                                          const char* operation) const {
  if (handle == nullptr) {
    // The text is passed as an argument, not as the format, so a percent sign in it is not read as
    // a placeholder.
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "%1%", nullText);
    return nullptr;
  }
  const ExitCallEntry* found = exitCallHandles_.find(serialOf(handle));
  // The context owns the call: while it lives, so does the call.
  if (found == nullptr || found->context.expired()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing invalid exit call %1% to %2%", hexId(handle),
             operation);
    return nullptr;
  }
  return found;
}

// Tests the table alone and logs nothing. It does not look at the context, so it can be true for a
// handle that peekExitCall() refuses because the context has expired.
bool AppAgent::hasExitCall(ExitCallHandle handle) const {
  return handle != nullptr && exitCallHandles_.find(serialOf(handle)) != nullptr;
}

// The share of the context taken by the check ends with this statement. The returned pointer
// therefore stays usable only while something else, such as the transaction's table entry, holds
// the context.
ExitCall* AppAgent::validateExitCall(ExitCallHandle handle) const { return validateHeldExitCall(handle).exitCall; }

AppAgent::HeldExitCall AppAgent::validateHeldExitCall(ExitCallHandle handle) const {
  if (handle == nullptr) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Error in Validation: null exit call");
    return {};
  }
  const ExitCallEntry* found = exitCallHandles_.find(serialOf(handle));
  HeldExitCall held;
  // Locked before the call is touched, since the checks below dereference it. An unknown handle
  // and an expired context both leave this empty and share one warning.
  if (found != nullptr) held.context = found->context.lock();
  if (!held.context) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Error in Validation: exit call %1% is invalid", hexId(handle));
    return {};
  }
  ExitCall* exitCall = found->exitCall;
  // One of the three is enough: an in-process call passes without a backend, while a call of
  // another kind with correlation enabled and no backend falls through to the warning.
  if (exitCall->kind() == ExitCallKind::ASYNCHRONOUS_IN_PROCESS || exitCall->correlationDisabled() ||
      exitCall->hasBackend()) {
    held.exitCall = exitCall;
    return held;
  }
  ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Error in Validation: exit call %1% has an invalid backend",
           hexId(handle));
  return {};
}

TransactionHandle AppAgent::enterTransaction(const std::shared_ptr<BusinessTransactionContext>& context) {
  if (!context) return nullptr;
  // The table takes its own share here, which keeps the transaction alive after the caller lets go
  // of its pointer, until the handle is erased.
  transactionHandles_.assign(context->serial(), context);
  return handleOf(*context);
}

// The serial is read from the object, so the context must still be alive. Erasing may release its
// last share, so a caller that needs it afterwards must hold one of its own.
void AppAgent::eraseTransaction(const BusinessTransactionContext* context) {
  if (context != nullptr) transactionHandles_.erase(context->serial());
}

ExitCallHandle AppAgent::enterExitCall(ExitCall* exitCall, const std::shared_ptr<BusinessTransactionContext>& context) {
  // A call without a context is refused because its weak reference would be expired from the
  // start, and each later lookup would reject the handle.
  if (exitCall == nullptr || !context) return nullptr;
  exitCallHandles_.assign(exitCall->serial(), ExitCallEntry{exitCall, context});
  return handleOf(*exitCall);
}

// Call this before the exit call is destroyed, as its serial is the key. The entry does not own
// the call, so erasing it frees nothing but the entry.
void AppAgent::eraseExitCall(const ExitCall* exitCall) {
  if (exitCall != nullptr) exitCallHandles_.erase(exitCall->serial());
}

}  // namespace agent
}  // namespace zent
