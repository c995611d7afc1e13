// The transaction operations of the application agent: naming, starting,
// stopping, dropping and continuing transactions, and the host's questions
// about them. Stop, drop and the EUM fields work on the registry of the
// state the context was made under.

#include <memory>
#include <utility>

#include "Config.pb.h"
#include "agent/constants.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/eum_config.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/naming/naming_result_cache.h"
#include "app_agent/naming/naming_rules.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "app_agent/transactions/class_method_rules.h"
#include "app_agent/transactions/correlation_header.h"

namespace zent {
namespace agent {

namespace {

// The state a facade context was made under: startBusinessTransaction hands
// the registry an AppAgentState, so every context in transactionHandles
// holds one.
AppAgentState& stateOf(const BusinessTransactionContext& context) {
  // The cast is unchecked: a context made under any other kind of state would be undefined
  // behaviour here, so whatever creates contexts for this agent has to pass an AppAgentState.
  return static_cast<AppAgentState&>(*context.appAgentState());
}

}  // namespace

// Tells the host whether it must name the transaction itself. A false answer means the upstream
// name is used or no transaction will start. The header parsed on the way is left in
// parsedHeader_, so a following startBusinessTransaction with the same text need not parse it
// again.
bool AppAgent::needsLocalNaming(const std::string& correlationHeader) {
  // Nothing here calls out to the host: the state is used without a copy of
  // its pointer.
  const NodeIdentity& node = static_cast<AppAgentState&>(*state()).nodeIdentity();
  // One rule for both paths below, the temporary empty header and the one kept in parsedHeader_.
  const auto judge = [&node](const CorrelationHeader& header) {
    // No upstream at all, so there is no name to inherit.
    if (header.isEmpty()) return true;
    // No name is needed, because startBusinessTransaction refuses a header of this kind and
    // returns null.
    if (header.isNoTxDetect()) return false;
    // With this node in application 7, a valid header from application 7 and the same account
    // gives false. One from application 9, or from application 7 of another account, gives true,
    // as does a header that cannot be used.
    if (header.isValid() && header.getAppId() == node.applicationId) {
      // Upstream naming only for a header of our own account.
      return !header.isSameAccount(node.accountGUID);
    }
    return true;
  };
  // An empty text costs nothing to parse again.
  if (correlationHeader.empty()) {
    return judge(CorrelationHeader(correlationHeader, node.componentId, logger()));
  }
  // The text and the component id are stored beside the header because the parse depends on both;
  // the start compares them before it reuses the result. The empty-text path above leaves an older
  // entry in place, which that comparison then rejects.
  parsedHeader_.header = std::make_unique<CorrelationHeader>(correlationHeader, node.componentId, logger());
  parsedHeader_.text = correlationHeader;
  parsedHeader_.componentId = node.componentId;
  return judge(*parsedHeader_.header);
}

// Returns the name for a request and reports through the two flags whether it is excluded and
// whether EUM applies. An empty string comes back for an excluded request.
std::string AppAgent::nameBusinessTransaction(const std::string& entryPointType, RequestDataAccessor accessor,
                                              bool& excluded, bool& eumEnabled) {
  excluded = false;
  const auto state = appAgentState();
  // Without a first configuration the request counts as excluded. eumEnabled is not written on
  // this path, so the caller must have given it a value beforehand.
  if (!state->initialConfigUpdateReceived()) {
    excluded = true;
    return std::string();
  }
  // Kept in a local because it is read twice, first by the naming and then by the EUM test.
  const RequestDataAccessor wrapped = std::move(accessor);
  const auto rules = state->namingRules();
  std::string name =
      namingCache_->name(logger(), state->dataFilters(), wrapped, state, rules, entryPointType, excluded);
  if (!excluded) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Named business transaction with entry point %1% as %2%",
             outsideText(entryPointType), outsideText(name));
  }
  // Decided for excluded requests as well: exclusion concerns the transaction and does not switch
  // this flag off.
  eumEnabled = state->eumConfig().isEnabledFor(wrapped);
  // The cache may hand back a name together with the exclusion; clearing it keeps the caller from
  // using one by mistake.
  if (excluded) name.clear();
  return name;
}

// The first member says whether the method is to be a transaction, the second gives its name.
// Before the first configuration the answer is false with an empty name.
std::pair<bool, std::string> AppAgent::namePocoTransaction(const std::string& entryPointType,
                                                           const ClassMethodInfo& info) {
  const auto state = appAgentState();
  if (!state->initialConfigUpdateReceived()) return {false, std::string()};
  // Stays null when the state has no naming rules, and the evaluation then runs with that null.
  // Otherwise the rules are copied into a list of their own on each call.
  std::shared_ptr<const TransactionMatchRules> matchRules;
  if (const auto rules = state->namingRules()) {
    matchRules = std::make_shared<const TransactionMatchRules>(rules->rules().rules().begin(),
                                                               rules->rules().rules().end());
  }
  ClassMethodRuleResult result = evaluateClassMethodRules(logger(), matchRules, entryPointType, info);
  return {result.included, std::move(result.transactionName)};
}

// Starts a transaction and returns its handle, or null when there is no configuration yet, when
// the header forbids detection or when the registry makes no context. A malformed header is no
// reason to refuse: the transaction then starts as an originating one.
TransactionHandle AppAgent::startBusinessTransaction(const std::string& name, const std::string& entryPointType,
                                                     const std::string& correlationHeader,
                                                     const std::string& threadName) {
  // What needsLocalNaming parsed is taken (or dropped) by any start.
  std::unique_ptr<CorrelationHeader> header = std::move(parsedHeader_.header);
  auto state = appAgentState();
  // Tested after the parsed header was taken, so even a refused start leaves nothing behind for a
  // later one.
  if (!state->initialConfigUpdateReceived()) return nullptr;
  const std::int64_t componentId = state->nodeIdentity().componentId;
  // If needsLocalNaming parsed text A and the start comes with text B, the stored header belongs
  // to another request and is parsed anew below. The same goes for a component id that changed
  // between the two calls.
  if (header && (parsedHeader_.componentId != componentId || parsedHeader_.text != correlationHeader)) {
    header.reset();
  }
  // Without a header text the context makes its empty header in place.
  if (!header && !correlationHeader.empty()) {
    header = std::make_unique<CorrelationHeader>(correlationHeader, componentId, logger());
  }
  if (header && header->isNoTxDetect()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Not correlating transaction, disabled from the originating tier");
    return nullptr;
  }
  // An empty header is let through without a warning, since having no upstream is normal.
  if (header && !header->isEmpty() && !header->isValid()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Correlation Header %1% is invalid, txn will use an originating header", outsideText(correlationHeader));
    // From here on the start looks the same as one that came without a header.
    header.reset();
  }
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Starting BT with correlationHeader %1% name %2% type %3%",
           hexId(header.get()), outsideText(name), outsideText(entryPointType));
  // The context takes this share of the state.
  auto context = state->businessTransactionRegistry().createContext(BusinessTransactionKey(name, entryPointType),
                                                                    std::move(header), std::move(state), threadName);
  // No entry is made for a missing context, so the host sees the same null as for the refusals
  // above.
  if (!context) return nullptr;
  return enterTransaction(context);
}

// For hosts that have no thread name to give: an empty one is passed on.
TransactionHandle AppAgent::startBusinessTransaction(const std::string& name, const std::string& entryPointType,
                                                     const std::string& correlationHeader) {
  return startBusinessTransaction(name, entryPointType, correlationHeader, std::string());
}

void AppAgent::stopBusinessTransaction(TransactionHandle handle) {
  // The stop runs no outside code: the context stays in its entry until the
  // erase, its last use, lets it go.
  const auto* entry = peekFoundTransaction(handle, "stopBusinessTransaction");
  if (entry == nullptr) return;
  BusinessTransactionContext& context = **entry;
  stateOf(context).businessTransactionRegistry().stopContext(context);
  // stopContext can leave the context in another state than STOPPED. The entry is then kept, so
  // the handle still finds the transaction later.
  if (context.state() == ContextState::STOPPED) eraseTransaction(&context);
}

// What startAsyncCallback returns is an ordinary transaction handle, so it ends in the ordinary
// way.
void AppAgent::stopAsyncCallback(TransactionHandle handle) { stopBusinessTransaction(handle); }

// Lets a transaction go without stopContext. Unlike the stop, it takes its own hold on the
// context, which is still needed while the entries are being erased.
void AppAgent::dropBusinessTransaction(TransactionHandle handle) {
  const auto context = findTransaction(handle, "dropBusinessTransaction");
  if (!context) return;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Dropping BT with correlationHeader %1% context %2%",
           hexId(&context->correlationHeader()), hexId(handle));
  // The open exit calls go before the transaction they belong to. Those already stopped are passed
  // over.
  for (const auto& exitCall : context->exitCalls()) {
    if (!exitCall->isStopped()) eraseExitCall(exitCall.get());
  }
  eraseTransaction(context.get());
}

// Makes an in-process exit call and starts it at once, so the handle returned can go straight to
// startAsyncCallback. The lookup up front serves to reject an unknown transaction handle.
ExitCallHandle AppAgent::createAsyncCallback(TransactionHandle handle, const std::string& addKey) {
  const auto context = findTransaction(handle, "createAsyncCallback");
  if (!context) return nullptr;
  ExitCallHandle exitCall = createAsyncInProcessExitCall(handle, addKey);
  if (exitCall != nullptr) startExitCall(exitCall);
  return exitCall;
}

// Continues a transaction on another thread: name and entry point type come from the transaction
// that owns the exit call, and the exit call's own header links the two.
TransactionHandle AppAgent::startAsyncCallback(ExitCallHandle handle, const std::string& threadName) {
  ExitCall* exitCall = validateExitCall(handle);
  if (exitCall == nullptr) return nullptr;
  // held stays in scope until the end, because the transaction reference below is reached through
  // its context.
  const HeldExitCall held = lookupExitCall(handle, "Null exit call passed to startAsyncCallback", "startAsyncCallback");
  if (!held) return nullptr;
  if (!held.context->hasBusinessTransaction()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Null BT handle in BT context passed to startAsyncCallback");
    return nullptr;
  }
  const BusinessTransaction& transaction = held.context->businessTransaction();
  // A copy, since getCorrelationHeader returns a reference that may point into the exit call,
  // which is stopped below.
  const std::string header = getCorrelationHeader(handle);
  TransactionHandle started =
      startBusinessTransaction(transaction.getName(), transaction.getEntryPointType(), header, threadName);
  // Comes after the start and runs even when the start returned null, so the exit call is not left
  // open.
  stopExitCall(handle);
  return started;
}

// Works with two exit calls: the header comes from handle, while the name and entry point type
// come from the transaction behind continued. Only handle is stopped here.
TransactionHandle AppAgent::startAsyncCallback(ExitCallHandle handle, ExitCallHandle continued,
                                               const std::string& threadName) {
  if (validateExitCall(handle) == nullptr) return nullptr;
  const HeldExitCall other =
      lookupExitCall(continued, "Null exit call passed to startAsyncCallback", "startAsyncCallback");
  if (!other) return nullptr;
  if (!other.context->hasBusinessTransaction()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Null BT handle in BT context passed to startAsyncCallback");
    return nullptr;
  }
  const BusinessTransaction& transaction = other.context->businessTransaction();
  const std::string header = getCorrelationHeader(handle);
  TransactionHandle started =
      startBusinessTransaction(transaction.getName(), transaction.getEntryPointType(), header, threadName);
  stopExitCall(handle);
  if (started != nullptr) {
    // The start returns a bare handle, so the new context has to be looked up before it can be
    // told which exit call it continues.
    const auto context = lookupTransaction(started, "startAsyncCallback");
    if (context) context->asyncCallbackStarted(*other.exitCall, true);
  }
  return started;
}

// The result is a reference, either to a constant or to text owned by the exit call, so a caller
// that needs it for longer must copy it. An unknown handle yields the no-detect header and not an
// empty one: an empty header would let the receiver start an originating transaction.
const std::string& AppAgent::getCorrelationHeader(ExitCallHandle handle) {
  const ExitCall* exitCall =
      peekExitCall(handle, "Null exit call passed to getCorrelationHeader", "getCorrelationHeader");
  if (exitCall == nullptr) return kNoTxDetectHeader;
  if (exitCall->correlationDisabled()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Propogation disabled for exit call %1%", hexId(handle));
    return kNoTxDetectHeader;
  }
  const std::string& text = exitCall->outgoingHeader();
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Exit call %1% will use correlation header \"%2%\"",
           hexId(handle), outsideText(text));
  return text;
}

std::int64_t AppAgent::getBusinessTransactionId(TransactionHandle handle) {
  const auto context = lookupTransaction(handle, "getBusinessTransactionId");
  if (!context || !context->hasBusinessTransaction()) return 0;
  const std::int64_t id = context->businessTransaction().getId();
  // Zero is the one value for "no id": -5 is reported as 0, 42 as 42.
  return id > 0 ? id : 0;
}

const std::string& AppAgent::getBusinessTransactionGuid(TransactionHandle handle) {
  // Static because the method returns a reference, which must outlive the call when no transaction
  // is found.
  static const std::string kNone;
  const auto* context = peekTransaction(handle, "getBusinessTransactionGuid");
  if (context == nullptr) return kNone;
  return (*context)->requestGuid();
}

// Adds nothing to fields for an unknown handle or a continuing transaction.
void AppAgent::getEumCookieFields(TransactionHandle handle, bool shortForm,
                                  std::vector<std::pair<std::string, std::string>>& fields) {
  const auto context = lookupTransaction(handle, "getEumCookieFields");
  if (!context) return;
  // Whether the incoming header had keys: the context's own header gains
  // the transaction's values once it is bound.
  if (context->isOriginating()) {
    stateOf(*context).businessTransactionRegistry().getEumMetadata(*context, shortForm, fields);
    return;
  }
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "No eum for continuing transaction %1%", hexId(handle));
}

void AppAgent::setStartTimeForBusinessTransaction(TransactionHandle handle, std::int64_t millis) {
  const auto context = lookupTransaction(handle, "setStartTimeForBusinessTransaction");
  if (context) context->setStartTime(millis);
}

void AppAgent::setTimeTakenMillisForBusinessTransaction(TransactionHandle handle, std::int64_t millis) {
  const auto context = lookupTransaction(handle, "setTimeTakenMillisForBusinessTransaction");
  if (!context) return;
  // Set before the slow check, which is meant to judge the transaction by this time.
  context->setTimeTaken(millis);
  context->checkSlowAfterTimeTaken();
}

}  // namespace agent
}  // namespace zent
