/*
 * Turns errors, stack traces, thread tasks and tracked objects into keyed items and takes each
 * through registration with the controller. A request finds or creates the item, then either
 * queues its key or gives the item a limited outcome at once; fillRegistrationRequest sends the
 * queued keys, and processRegistrationResponse files the answers and treats silence as refusal. A
 * stack trace needs its error's controller id, so it waits outside the queue until the error is
 * registered or refused. Errors and stack traces share one limit record, one item cap and one
 * registration count. Outcomes are passed on to the snapshot manager only after the item carries
 * the mark or record that explains them.
 */
#include "app_agent/diagnostics/diagnostic_registry.h"

#include <limits>
#include <utility>

#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "ProtocolBufferPayload.pb.h"
#include "agent/agent_state.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "agent/protobuf_util.h"
#include "app_agent/diagnostics/diagnostic_keys.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/metrics/diagnostic_metric.h"
#include "app_agent/snapshots/snapshot_manager.h"

namespace zent {
namespace agent {

namespace objects = zentrovalis::pb::Agent::Objects;
namespace dto = com::corvanthine::ee::dto::pb;

namespace {

// Refusals of a type needed to stop its registration. The count starts at zero, so the 500th
// refused item trips it.
constexpr std::uint64_t kBlacklistLimit = 500;
// Agent-side limit for types that have no node property of their own, such as tracked objects.
constexpr std::int64_t kOtherTypesLimit = 500;

// Turns "a::" into "a". Text made only of separators keeps its last one, so non-empty input never
// becomes empty.
std::string stripTrailingSeparators(std::string text) {
  while (text.size() > kKeySeparator.size() &&
         text.compare(text.size() - kKeySeparator.size(), kKeySeparator.size(), kKeySeparator) == 0) {
    text.erase(text.size() - kKeySeparator.size());
  }
  return text;
}

// At least one character must come before the separator: "Err:" passes, while ":" alone does not.
bool endsWithSeparator(const std::string& key) {
  return key.size() > kKeySeparator.size() &&
         key.compare(key.size() - kKeySeparator.size(), kKeySeparator.size(), kKeySeparator) == 0;
}

// A signed 64-bit decimal: an optional sign and at least one digit, nothing
// else, within range.
bool parseId(const std::string& text, std::int64_t& id) {
  // The output id is written only on success, so on a false return the caller's value is
  // unchanged.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Catches both empty text and a lone sign, since no digit is left to read.
  if (i == text.size()) return false;
  std::uint64_t magnitude = 0;
  // The negative range reaches one further than the positive one: 2^63 against 2^63 - 1.
  const std::uint64_t bound = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For a positive number with magnitude
    // 922337203685477580, a next digit 7 gives the quotient 922337203685477580 and passes, while 8
    // gives 922337203685477579 and is rejected.
    if (magnitude > (bound - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // Negates in unsigned arithmetic, because the lowest value has no positive signed counterpart. A
  // magnitude of 2^63 maps onto itself here and converts to the signed minimum.
  id = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

// Per type: the refusals counted so far and the limits that were hit. The
// STACK_TRACE slot shares the ERROR record.
class DiagnosticRegistry::DiagnosticRegistrationLimit {
 public:
  // Keeps a reference to the registry, so a record must not be used after the registry is gone.
  DiagnosticRegistrationLimit(const DiagnosticRegistry& registry, std::int32_t type)
      : registry_(registry), type_(type) {}

  // The agent-side registration limit of the type.
  std::int64_t limit() const {
    // The property is read on each call instead of being stored, so a changed limit takes effect
    // at the next check. Stack traces get this limit too, because their slot points at the error
    // record.
    if (type_ == kDiagnosticTypeError) return registry_.maxErrorAddRegistrationLimit_.value();
    if (type_ == kDiagnosticTypeThreadTask) return registry_.maxAsyncTaskRegistrationsAllowed_.value();
    return kOtherTypesLimit;
  }

  // Counts refused items over the registry's life; nothing lowers it. Refused errors and refused
  // stack traces add up in the same record.
  std::uint64_t blacklistedCount = 0;
  // Once set it stays set, and later items of the type are marked blacklist-limited without being
  // sent.
  bool blacklistLimitReached = false;
  // Set by the first answer with the id -3. From then on new items of the type are marked
  // controller-limited locally.
  bool controllerLimitReached = false;
  // Keeps the limit warning to one per hit. findDiagnostic clears it when the limit is no longer
  // hit, so a later hit warns again.
  bool agentLimitReported = false;

 private:
  const DiagnosticRegistry& registry_;
  std::int32_t type_;
};

DiagnosticRegistry::DiagnosticRegistry(AgentState& state, const http::AppAgentControllerSession& session,
                                       SnapshotManager& snapshotManager)
    : Loggable(state.logger()),
      state_(state),
      session_(session),
      metricRegistry_(state.metricRegistry()),
      snapshotManager_(snapshotManager),
      maxErrorAddRegistrationLimit_(state.nodePropertiesManager().registerProperty(kMaxErrorAddRegistrationLimit)),
      maxAsyncTaskRegistrationsAllowed_(
          state.nodePropertiesManager().registerProperty(kMaxAsyncTaskRegistrationsAllowed)) {
  // The stack trace slot is left out here and filled below with the error record, so that a limit
  // reached by either type stops both.
  for (std::int32_t type = 0; type < kNumDiagnosticTypes; ++type) {
    if (type != kDiagnosticTypeStackTrace) {
      registrationLimits_[type] = std::make_shared<DiagnosticRegistrationLimit>(*this, type);
    }
  }
  registrationLimits_[kDiagnosticTypeStackTrace] = registrationLimits_[kDiagnosticTypeError];
}

DiagnosticRegistry::~DiagnosticRegistry() = default;

// ---- registration operations ----

DiagnosticData& DiagnosticRegistry::registerError(const std::string& key, const std::string& name,
                                                  const std::string& summary) {
  // With an empty key, requestRegistration would build one from the name instead.
  ZENT_CHECK(logger(), (!key.empty()), "");
  return requestRegistration(key, name, summary, nullptr, kDiagnosticTypeError, false, std::string());
}

// The key is the name without trailing separators, so "a:" becomes "a" and cannot be taken for the
// key of an error with tracked stack traces.
DiagnosticData& DiagnosticRegistry::registerErrorByName(const std::string& name, const std::string& summary) {
  return requestRegistration(std::string(), name, summary, nullptr, kDiagnosticTypeError, false, std::string());
}

// The key is keySource plus the separator, so "Err" becomes "Err:". An empty keySource falls back
// to the name.
DiagnosticData& DiagnosticRegistry::registerErrorWithStackTraces(const std::string& keySource,
                                                                 const std::string& name,
                                                                 const std::string& summary) {
  return requestRegistration(std::string(), name, summary, nullptr, kDiagnosticTypeError, true, keySource);
}

DiagnosticData& DiagnosticRegistry::registerErrorByNameWithStackTraces(const std::string& name) {
  return requestRegistration(std::string(), name, name, nullptr, kDiagnosticTypeError, true, std::string());
}

// errorKey must be the error's full key including its trailing separator, since the hash digits
// are appended directly: "Err:" and hash 123 give "Err:123". The error itself should be registered
// first; otherwise the trace ends up agent-limited.
DiagnosticData& DiagnosticRegistry::registerStackTrace(const std::string& errorKey,
                                                       std::unique_ptr<StackTrace> stackTrace) {
  return requestRegistration(std::string(), std::string(), std::string(), std::move(stackTrace),
                             kDiagnosticTypeStackTrace, false, errorKey);
}

// The task key also serves as name and summary.
DiagnosticData& DiagnosticRegistry::registerThreadTask(const std::string& taskKey) {
  return requestRegistration(taskKey, taskKey, taskKey, nullptr, kDiagnosticTypeThreadTask, false, std::string());
}

DiagnosticData& DiagnosticRegistry::registerTrackedObject(const std::string& name, bool) {
  ZENT_CHECK(logger(), (!name.empty()), "");
  return requestRegistration(name, name, name, nullptr, kDiagnosticTypeTrackedObject, false, std::string());
}

// Finds or creates the item, then queues it if it has no outcome yet. Repeated calls with one key
// return the same item. The result is always a usable reference: when no item can be created it is
// a shared, agent-limited placeholder. Queueing may settle the outcome at once, so callers must
// read the item's predicates afterwards.
DiagnosticData& DiagnosticRegistry::requestRegistration(const std::string& givenKey, const std::string& name,
                                                        const std::string& summary,
                                                        std::unique_ptr<StackTrace> stackTrace, std::int32_t type,
                                                        bool hasStackTraces, const std::string& keySource) {
  std::string built;  // only when no key is given: a given key is not copied
  if (givenKey.empty()) {
    const std::string& source = keySource.empty() ? name : keySource;
    if (type == kDiagnosticTypeError) {
      built = hasStackTraces ? source + kKeySeparator : stripTrailingSeparators(source);
    } else if (type == kDiagnosticTypeStackTrace) {
      // Without a trace the hash part is 0, so the key still has the form that errorKeyOf can
      // split.
      built = source + std::to_string(stackTrace ? stackTrace->hash() : 0u);
    } else {
      built = source;
    }
  }
  // Refers to either the argument or the local text, and both last until the function returns.
  const std::string& key = givenKey.empty() ? built : givenKey;

  // The search may also lift an agent limit that no longer applies, which lets the item pass the
  // check further down and be queued again.
  DiagnosticData* item = findDiagnostic(key, type);
  if (item) {
    // An item created from its key alone, for instance while handling a response, can lack a
    // summary; the first request that brings one fills it in.
    if (item->summary().empty() && !summary.empty()) item->setSummary(summary);
    // A trace is attached later only if its hash matches the end of the key. Otherwise the item
    // would carry a trace that its key does not identify.
    if (type == kDiagnosticTypeStackTrace && !item->stackTrace() && stackTrace &&
        item->keyHasTraceHash(stackTrace->hash())) {
      item->setStackTrace(std::move(stackTrace));
    }
  } else {
    item = insert(key, name, summary, std::move(stackTrace), type, hasStackTraces);
    if (!item) return limitedItem(type);
  }

  // Items already queued or sent pass this test too, but queueForRegistration turns them away by
  // their state, so a key is not queued twice.
  if (!item->dto() && !item->blacklisted() && !item->agentLimited() && !item->blacklistLimited()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Attempting to queue ADD with key \"%1%\" type %2% for registration",
             outsideText(key), diagnosticTypeName(type));
    queueForRegistration(*item);
  }
  return *item;
}

// ---- finding and creating ----

DiagnosticData* DiagnosticRegistry::lookup(const std::string& key, std::int32_t type) const {
  // The type is used as an array index below, so it has to be checked first.
  if (!validType(type)) return nullptr;
  const auto found = diagnostics_[type].find(key);
  return found == diagnostics_[type].end() ? nullptr : found->second.get();
}

DiagnosticData* DiagnosticRegistry::findDiagnostic(const std::string& key, std::int32_t type) {
  DiagnosticData* item = lookup(key, type);
  // Agent limits are lifted lazily: nothing sweeps the items when a limit rises, and each one is
  // released the next time it is looked up here.
  if (item && item->agentLimited() && !isTypeAgentLimited(type)) {
    auto& record = *registrationLimits_[type];
    if (record.agentLimitReported) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "ADD registration limit is now %1% for type %2% and is no longer hit.",
               record.limit(), diagnosticTypeName(type));
      // Re-arms the warning, so that reaching the limit again is reported again.
      record.agentLimitReported = false;
    }
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Unsetting agentLimited on ADD with key \"%1%\" type %2% because its type's registration limits are no "
             "longer hit",
             outsideText(key), diagnosticTypeName(type));
    item->clearAgentLimited();
  }
  return item;
}

// Used where only the key is known, so name, summary and the stack trace flag are derived from it.
// It does not queue the item. Returns null for an unknown type or when the item cap is reached.
DiagnosticData* DiagnosticRegistry::findOrCreateDiagnostic(const std::string& key, std::int32_t type) {
  if (DiagnosticData* item = findDiagnostic(key, type)) return item;
  if (!validType(type)) return nullptr;
  // "Err:" marks an error whose stack traces are tracked; "Err" marks a plain one.
  const bool hasStackTraces = type == kDiagnosticTypeError && endsWithSeparator(key);
  return insert(key, std::string(), std::string(), nullptr, type, hasStackTraces);
}

// Errors and stack traces are counted together, so one cap covers both. The caller must have
// checked the type, as it indexes the array.
std::size_t DiagnosticRegistry::itemCount(std::int32_t type) const {
  if (type == kDiagnosticTypeError || type == kDiagnosticTypeStackTrace) {
    return diagnostics_[kDiagnosticTypeError].size() + diagnostics_[kDiagnosticTypeStackTrace].size();
  }
  return diagnostics_[type].size();
}

// Creates and stores an item without looking for an existing one, so callers search first. Null
// means an unknown type or a full registry.
DiagnosticData* DiagnosticRegistry::insert(const std::string& key, const std::string& name,
                                           const std::string& summary, std::unique_ptr<StackTrace> stackTrace,
                                           std::int32_t type, bool hasStackTraces) {
  if (!validType(type)) return nullptr;
  if (itemCount(type) >= kMaxDiagnosticItemsPerType) {
    // The counter is not kept per type, so the warning appears for the first drop of any type and
    // further drops only count up.
    if (droppedItems_++ == 0) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
               "Diagnostic data limit of %1% items reached for type %2%; further new items are not registered",
               kMaxDiagnosticItemsPerType, diagnosticTypeName(type));
    }
    return nullptr;
  }
  std::string itemName;
  if (!name.empty()) {
    // Strips the name of a plain error the same way as its derived key.
    itemName = type == kDiagnosticTypeError && !hasStackTraces ? stripTrailingSeparators(name) : name;
  } else {
    itemName = nameFromKey(key, type, hasStackTraces);
  }
  const std::string itemSummary = summary.empty() ? defaultSummary(key, type) : summary;
  auto item = std::make_shared<DiagnosticData>(metricRegistry_, key, itemName, itemSummary, std::move(stackTrace),
                                               type, hasStackTraces);
  // Taken before the shared pointer is moved into the map. The object itself stays where it is, so
  // the raw pointer remains valid.
  DiagnosticData* result = item.get();
  const auto insert_result = diagnostics_[type].emplace(key, std::move(item));
  // If the key exists after all, the stored item wins. The new one is not kept, so result must not
  // be returned in that case.
  if (!ZENT_CHECK(logger(), (insert_result.second), "")) return insert_result.first->second.get();
  return result;
}

// Stands in for items that could not be created, one per type. It lives outside the item map, so
// no lookup finds it and its agent limit is never lifted; callers see an ordinary limited item
// with an empty key.
DiagnosticData& DiagnosticRegistry::limitedItem(std::int32_t type) {
  // An unknown type shares the placeholder of slot 0, which keeps the index in range.
  const std::int32_t slot = validType(type) ? type : 0;
  auto& item = limitedItems_[slot];
  if (!item) {
    item = std::make_unique<DiagnosticData>(metricRegistry_, std::string(), std::string(), std::string(), nullptr,
                                            slot, false);
    item->markAgentLimited();
  }
  return *item;
}

// ---- key derivations ----

bool DiagnosticRegistry::validType(std::int32_t type) const {
  // Accepts 0 to 14 and reports anything else, so callers can simply give up on false.
  return ZENT_CHECK(logger(), (type >= 0 && type < kNumDiagnosticTypes), "unknown diagnostic data type");
}

// Cuts after the last separator, which works because hash digits contain none: "a:b:123" gives
// "a:b:". A text that already ends with the separator comes back unchanged. Without any separator
// the result is empty.
std::string DiagnosticRegistry::errorKeyOf(const std::string& stackTraceKey) const {
  const auto keySepPos = stackTraceKey.rfind(kKeySeparator);
  if (!ZENT_CHECK(logger(), (keySepPos != std::string::npos), stackTraceKey)) return std::string();
  return stackTraceKey.substr(0, keySepPos + kKeySeparator.size());
}

// For a tracked error "Err:" gives "Err"; for a stack trace "Err:123" gives "Err:", the key of its
// error with the separator kept. Other types use the key as it is.
std::string DiagnosticRegistry::nameFromKey(const std::string& key, std::int32_t type, bool hasStackTraces) const {
  if (type == kDiagnosticTypeError && hasStackTraces) {
    if (!ZENT_CHECK(logger(), (key.length() > kKeySeparator.length()), key)) return key;
    const auto keySepPos = key.length() - kKeySeparator.length();
    if (!ZENT_CHECK(logger(), (key.substr(keySepPos, std::string::npos) == kKeySeparator), key)) return key;
    return key.substr(0, keySepPos);
  }
  if (type == kDiagnosticTypeStackTrace) return errorKeyOf(key);
  return key;
}

// Types not handled here get an empty summary, which a later request may still fill in.
std::string DiagnosticRegistry::defaultSummary(const std::string& key, std::int32_t type) const {
  if (type == kDiagnosticTypeStackTrace) return errorKeyOf(key);
  if (type == kDiagnosticTypeThreadTask) return key;
  return std::string();
}

// ---- limits and queueing ----

bool DiagnosticRegistry::isTypeAgentLimited(std::int32_t type) const {
  // Compares registered ids plus queued keys with the type's limit. Sent keys stay queued until
  // answered, so items in flight count as well, while refused ones do not.
  if (type < 0 || type >= kNumDiagnosticTypes) return false;
  std::uint64_t count = 0;
  auto add = [&](std::int32_t t) {
    count += registeredIds_[t].size();
    const auto queued = queued_.find(t);
    if (queued != queued_.end()) count += queued->second.size();
  };
  // Both types draw on one allowance: with a limit of 500, 300 registered errors and 200 queued
  // stack traces are enough to hit it.
  if (type == kDiagnosticTypeError || type == kDiagnosticTypeStackTrace) {
    add(kDiagnosticTypeError);
    add(kDiagnosticTypeStackTrace);
  } else {
    add(type);
  }
  return count >= static_cast<std::uint64_t>(registrationLimits_[type]->limit());
}

bool DiagnosticRegistry::hasQueuedRegistrations() const {
  // Nothing is offered before the first configuration has arrived. The emptiness test relies on
  // key sets being removed from queued_ as soon as they become empty.
  return state_.initialConfigUpdateReceived() && !queued_.empty();
}

// The item must already carry its outcome, because markStackTraces reads it to choose the mark for
// the waiting traces. Traces have no traces of their own, so the recursion through markStackTraces
// ends after one level.
void DiagnosticRegistry::notifyOutcome(DiagnosticData& diagnosticData) {
  snapshotManager_.onDiagnosticProcessed(diagnosticData, isErrorTypeLimited());
  if (diagnosticData.hasStackTraces()) markStackTraces(diagnosticData);
}

// Either queues the item, parks a stack trace until its error is registered, or marks it limited
// and reports that outcome. The type's own limits come first; a stack trace must then also pass
// the tests on its error.
void DiagnosticRegistry::queueForRegistration(DiagnosticData& diagnosticToRegister) {
  const bool ready = ZENT_CHECK(logger(), (diagnosticToRegister.dto() == nullptr), "") &&
                     ZENT_CHECK(logger(), (!diagnosticToRegister.blacklisted()), "") &&
                     ZENT_CHECK(logger(), (!diagnosticToRegister.blacklistLimited()), "") &&
                     ZENT_CHECK(logger(), (!diagnosticToRegister.agentLimited()), "");
  if (!ready) return;
  const std::string& key = diagnosticToRegister.key();
  const std::int32_t type = diagnosticToRegister.type();
  const std::string& typeName = diagnosticTypeName(type);
  auto& record = *registrationLimits_[type];

  // Only the unregistered state goes further, which makes repeated requests for a queued or sent
  // item harmless.
  if (!diagnosticToRegister.unregistered()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "ADD with key \"%1%\" type %2% is not unregistred",
             outsideText(key), typeName);
    return;
  }
  if (record.blacklistLimitReached) {
    diagnosticToRegister.markBlacklistLimited();
    notifyOutcome(diagnosticToRegister);
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
             "Marking queued diagnostic with type %1% key \"%2%\" as blacklist limited because its type's blacklisted "
             "ADD limit has been hit.",
             typeName, outsideText(key));
    return;
  }
  if (isTypeAgentLimited(type)) {
    // The mark comes before the notification, so the snapshot manager sees the item's final state.
    diagnosticToRegister.markAgentLimited();
    notifyOutcome(diagnosticToRegister);
    if (!record.agentLimitReported) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
               "ADD registration limit of %1% for type %2% has been hit. Future ADDs of this type will not be "
               "registered.",
               record.limit(), typeName);
      record.agentLimitReported = true;
    }
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
             "Marking queued diagnostic with type %1% key \"%2%\" as agent-limited because its type's registration "
             "limit of %3% has been hit.",
             typeName, outsideText(key), record.limit());
    return;
  }
  // The controller has already refused an item of this type for its limit, so this one gets the
  // same id -3 locally and the round trip is saved.
  if (record.controllerLimitReached) {
    diagnosticToRegister.markControllerLimited();
    notifyOutcome(diagnosticToRegister);
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
             "Marking queued diagnostic with type %1% key \"%2%\" as controller-limited because its type's "
             "controller-side registration limit has been hit.",
             typeName, outsideText(key));
    return;
  }
  // A stack trace is sent with its error's controller id, so its fate depends on the error: a
  // refused error refuses the trace, and an unanswered one makes it wait.
  if (type == kDiagnosticTypeStackTrace) {
    DiagnosticData* error = lookup(errorKeyOf(key), kDiagnosticTypeError);
    if (!error) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
               "Error diagnostic not found when creating stack trace diagnostic with key %1%. Marking stack trace as "
               "agent-limited.",
               outsideText(key));
      diagnosticToRegister.markAgentLimited();
      notifyOutcome(diagnosticToRegister);
      return;
    }
    // blacklisted() is also true for a controller-limited error, so that case is excluded here and
    // handled separately below.
    if ((error->blacklisted() && !error->controllerLimited()) || error->blacklistLimited()) {
      diagnosticToRegister.markBlacklistLimited();
      notifyOutcome(diagnosticToRegister);
      ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
               "Marking queued stack trace diagnostic as blacklist-limited because its error \"%1%\" is affected by "
               "blacklisting.",
               outsideText(error->name()));
      return;
    }
    if (error->agentLimited()) {
      if (!isTypeAgentLimited(kDiagnosticTypeError)) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Unsetting agentLimited for stack trace error \"%1%\"",
                 outsideText(error->name()));
        // The limit was hit when the error was refused but has room again, so the error is queued
        // now; otherwise this trace could never get the error id it needs. The nested call is for
        // an error, so it does not enter this branch again.
        error->clearAgentLimited();
        queueForRegistration(*error);
      } else {
        diagnosticToRegister.markAgentLimited();
        notifyOutcome(diagnosticToRegister);
        ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
                 "Marking queued stack trace diagnostic as agent-limited because its error \"%1%\" is agent-limited.",
                 outsideText(error->name()));
        return;
      }
    }
    if (error->controllerLimited()) {
      diagnosticToRegister.markControllerLimited();
      notifyOutcome(diagnosticToRegister);
      ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
               "Marking queued stack trace diagnostic as controller-limited because its error \"%1%\" is "
               "controller-limited.",
               outsideText(error->name()));
      return;
    }
    // No answer for the error yet. The trace is parked under the error's key and stays
    // unregistered; processRegistrationResponse queues it once the error has an id, and
    // markStackTraces settles it if the error is refused. The set absorbs repeated requests.
    if (!error->dto()) {
      pendingStackTraces_[error->key()].insert(key);
      return;
    }
  }
  queued_[type].insert(key);
  diagnosticToRegister.markQueuedForRegistration();
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Queued diagnostic with key \"%1%\" and type %2% for registration",
           outsideText(key), typeName);
}

// Passes an error's failed outcome on to the stack traces waiting for it. Without this they would
// stay unregistered with no answer to wait for.
void DiagnosticRegistry::markStackTraces(const DiagnosticData& error) {
  const auto found = pendingStackTraces_.find(error.key());
  if (found == pendingStackTraces_.end()) return;
  // The set is moved out and its entry erased before the loop, so the notifications below cannot
  // disturb what is being iterated.
  const std::unordered_set<std::string> waiting = std::move(found->second);
  pendingStackTraces_.erase(found);
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Marking %1% stack trace diagnostics for error name \"%2%\" as %3%",
           waiting.size(), outsideText(error.name()), error.controllerLimited() ? "controller-limited" : "agent-limited");
  for (const auto& key : waiting) {
    DiagnosticData* stackTrace = findOrCreateDiagnostic(key, kDiagnosticTypeStackTrace);
    // Only items still waiting have no outcome yet.
    if (!stackTrace || stackTrace->dto() || !stackTrace->unregistered()) continue;
    // Has to come before the blacklist test, since a controller-limited error counts as
    // blacklisted too.
    if (error.controllerLimited()) {
      stackTrace->markControllerLimited();
    } else if (error.blacklisted() || error.blacklistLimited()) {
      stackTrace->markBlacklistLimited();
    } else {
      stackTrace->markAgentLimited();
    }
    notifyOutcome(*stackTrace);
  }
}

// Called after the refusal is visible on the item, either through its state or through a record
// with a negative id.
void DiagnosticRegistry::countBlacklisted(DiagnosticData& diagnosticData) {
  ZENT_CHECK(logger(), (diagnosticData.blacklisted()), "");
  auto& record = *registrationLimits_[diagnosticData.type()];
  bool reached = false;
  // The count grows with each refusal, but the flag flips and the warning is logged only once, at
  // the 500th.
  if (++record.blacklistedCount >= kBlacklistLimit && !record.blacklistLimitReached) {
    record.blacklistLimitReached = true;
    reached = true;
  }
  snapshotManager_.onDiagnosticProcessed(diagnosticData, isErrorTypeLimited());
  if (reached) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Registration blacklist limit for ADD type %1% reached. Future ADDs will not be registered.",
             diagnosticTypeName(diagnosticData.type()));
  }
  // Traces waiting for a refused error will never get an error id, so they are settled now.
  if (diagnosticData.hasStackTraces()) markStackTraces(diagnosticData);
}

// Appends without clearing the vector. The pointers refer into items the registry owns.
void DiagnosticRegistry::collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) const {
  for (const auto& items : diagnostics_) {
    for (const auto& entry : items) {
      const auto* record = entry.second->dto();
      // Items without an answer have no record and refused ones have a negative id; neither is
      // reported. The id 0 counts as registered.
      if (record && record->id() >= 0) containers.push_back(&entry.second->metrics());
    }
  }
}

// ---- the exchange with the controller ----

void DiagnosticRegistry::fillRegistrationRequest(google::protobuf::RepeatedPtrField<dto::ApplicationDiagnosticData>& addsToRegister) {
  if (!state_.initialConfigUpdateReceived() || queued_.empty()) return;

  // The first pass drops types whose blacklist or controller limit was reached after their keys
  // had been queued. The agent limit is not tested, because queued keys are already part of its
  // count.
  for (auto typeIt = queued_.begin(); typeIt != queued_.end();) {
    const std::int32_t type = typeIt->first;
    const auto& record = *registrationLimits_[type];
    if (!record.blacklistLimitReached && !record.controllerLimitReached) {
      ++typeIt;
      continue;
    }
    // Keys are taken over and the entry is erased before the notifications run. The limit record
    // lives outside queued_, so the reference to it stays valid.
    const std::unordered_set<std::string> keys = std::move(typeIt->second);
    typeIt = queued_.erase(typeIt);
    for (const auto& key : keys) {
      DiagnosticData* item = lookup(key, type);
      if (!item) continue;
      if (record.blacklistLimitReached) {
        item->markBlacklistLimited();
      } else {
        item->markControllerLimited();
      }
      notifyOutcome(*item);
    }
  }

  // Keys remain in queued_ after being sent. They go on counting towards the agent limit, and the
  // response handler uses them to find items the controller did not answer.
  for (const auto& typeKeys : queued_) {
    for (const auto& key : typeKeys.second) {
      DiagnosticData* item = lookup(key, typeKeys.first);
      if (!item) continue;
      fillEntry(*addsToRegister.Add(), *item);
      // Separates this item from those queued after the request was built, which must not be
      // treated as unanswered.
      item->markSentToController();
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               "Sent diagnostic with key \"%1%\" and type %2% to controller for registration",
               outsideText(key),
               diagnosticTypeName(typeKeys.first));
    }
  }
}

void DiagnosticRegistry::fillEntry(dto::ApplicationDiagnosticData& entry, const DiagnosticData& item) const {
  const DiagnosticData* diagnosticData = &item;
  // An item with a record or a limited outcome should have left the queue before this point.
  ZENT_CHECK(logger(), (diagnosticData->dto() == nullptr), "");
  ZENT_CHECK(logger(), (!diagnosticData->blacklisted()), "");
  ZENT_CHECK(logger(), (!diagnosticData->blacklistLimited()), "");
  ZENT_CHECK(logger(), (!diagnosticData->agentLimited()), "");

  entry.mutable_parent()->mutable_parent()->set_name(item.name());
  entry.set_key(item.key());
  entry.set_summary(item.summary());
  entry.set_diagnostictype(diagnosticTypeName(item.type()));
  entry.set_applicationcomponentnodeid(state_.nodeIdentity().componentNodeId);

  if (item.type() == kDiagnosticTypeTrackedObject) {
    auto* meta = entry.add_metainfo();
    meta->set_name("SUB_TYPE");
    meta->set_value("APPLICATION");
  } else if (item.type() == kDiagnosticTypeStackTrace) {
    if (session_.supportsStackTraceAdds()) {
      item.fillStackTraceDetails(entry);
      // A stack trace's name is its error's key, for example "Err:", and errorKeyOf returns such a
      // text unchanged.
      const DiagnosticData* error = lookup(errorKeyOf(item.name()), kDiagnosticTypeError);
      if (!error) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
                 "Error diagnostic not found when registering stack trace diagnostic with key %1%",
                 outsideText(item.key()));
      } else if (!error->dto()) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
                 "Error diagnostic ID not found when registering stack trace diagnostic with key %1%",
                 outsideText(item.key()));
      } else {
        // Ties the trace to its error on the controller. This id is the reason traces wait until
        // the error is registered.
        auto* entity = entry.add_configentities();
        entity->set_entitytype("ERROR");
        entity->set_entityid(error->dto()->id());
      }
    } else {
      // A controller without stack trace support gets the trace as an error with the trace text as
      // its summary. The key stays that of the trace, which lets onRegistered match the answer to
      // it.
      entry.set_diagnostictype(diagnosticTypeName(kDiagnosticTypeError));
      if (item.stackTrace()) entry.set_summary(item.stackTrace()->toString());
    }
  }
}

// Works in a fixed order: file the answers, refuse sent items that got none, queue the traces of
// answered errors, then tell the listener. Each step relies on the queue and item states left by
// the one before.
void DiagnosticRegistry::processRegistrationResponse(
    const google::protobuf::RepeatedPtrField<objects::RegisteredApplicationDiagnosticDataGroup>& groups) {
  std::vector<std::string> newErrorKeys;
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;

  for (const auto& group : groups) {
    const std::int32_t type = group.type();
    if (!validType(type)) continue;
    for (const auto& entry : group.applicationdiagnosticdatas()) {
      // The id is not looked at here. When a tracked error is refused, onRegistered already
      // settles its waiting traces, so the later search for them finds nothing.
      if (type == kDiagnosticTypeError && endsWithSeparator(entry.name())) newErrorKeys.push_back(entry.name());
      if (type == kDiagnosticTypeTrackedObject) (entry.id() < 0 ? failed : succeeded).push_back(entry.name());
    }
    for (const auto& entry : group.applicationdiagnosticdatas()) onRegistered(type, entry);
  }

  for (auto typeIt = queued_.begin(); typeIt != queued_.end();) {
    const std::int32_t type = typeIt->first;
    auto& keys = typeIt->second;
    // Copied before the loop below starts erasing keys from the set.
    if (type == kDiagnosticTypeTrackedObject) failed.insert(failed.end(), keys.begin(), keys.end());
    for (auto keyIt = keys.begin(); keyIt != keys.end();) {
      DiagnosticData* item = lookup(*keyIt, type);
      // Answered keys have already been removed by onRegistered, so a key still marked as sent got
      // no answer. Keys queued since the request stay for the next one.
      if (!item || !item->sentToControllerForRegistration()) {
        ++keyIt;
        continue;
      }
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Server did not respond to diagnostic registration: %1% (%2%)",
               outsideText(*keyIt), diagnosticTypeName(type));
      // There is no controller record to show the refusal, so the state has to carry it.
      // countBlacklisted expects this to be done first.
      item->markBlacklisted();
      keyIt = keys.erase(keyIt);
      countBlacklisted(*item);
    }
    // Removes a set that became empty, because an entry without keys would make
    // hasQueuedRegistrations report work.
    typeIt = keys.empty() ? queued_.erase(typeIt) : std::next(typeIt);
  }

  // Runs after the sweep, since queueForRegistration adds to the same queued_ map that the sweep
  // iterates.
  for (const auto& errorKey : newErrorKeys) {
    const auto found = pendingStackTraces_.find(errorKey);
    if (found == pendingStackTraces_.end()) continue;
    const std::unordered_set<std::string> waiting = std::move(found->second);
    pendingStackTraces_.erase(found);
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Queueing %1% stack trace diagnostics for newly registered error %2%",
             waiting.size(), outsideText(errorKey));
    for (const auto& key : waiting) {
      DiagnosticData* stackTrace = findOrCreateDiagnostic(key, kDiagnosticTypeStackTrace);
      if (!stackTrace) continue;
      if (stackTrace->dto()) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
                 "Skipping stack trace diagnostic for queueing because it already has ADD ID %1%",
                 stackTrace->dto()->id());
      } else if (stackTrace->unregistered()) {
        // The error now has its record, so the trace can pass the error tests and go out with a
        // later request.
        queueForRegistration(*stackTrace);
      }
    }
  }

  // The listener hears about tracked objects only, in one call per response, and not at all if
  // both lists are empty.
  if ((!succeeded.empty() || !failed.empty()) && listener_) listener_->onRegistration(succeeded, failed);
}

// Files one answer: takes the key off the queue, stores the record, then follows either the
// refusal or the success path. The entry's name is the item's key.
void DiagnosticRegistry::onRegistered(std::int32_t groupType, const objects::RegisteredApplicationDiagnosticData& entry) {
  const std::string& name = entry.name();
  const bool stackTraceAddsSupported = session_.supportsStackTraceAdds();
  std::int32_t type = groupType;
  // Without stack trace support a trace was sent as an error, so its answer arrives in the error
  // group. A name found among the queued traces shows its real type; this has to be looked up
  // before the key is erased below.
  if (groupType == kDiagnosticTypeError && !stackTraceAddsSupported) {
    const auto traces = queued_.find(kDiagnosticTypeStackTrace);
    if (traces != queued_.end() && traces->second.count(name) > 0) type = kDiagnosticTypeStackTrace;
  }
  const auto queued = queued_.find(type);
  if (queued != queued_.end()) {
    queued->second.erase(name);
    if (queued->second.empty()) queued_.erase(queued);
  }
  const std::string& typeName = diagnosticTypeName(type);
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Diagnostic registration response: name=%1% type=%2% id=%3%",
           outsideText(name), typeName, entry.id());
  if (!stackTraceAddsSupported && groupType == kDiagnosticTypeError && type == kDiagnosticTypeStackTrace) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Interpreting registered error ADD ID %1% to belong to stack trace ADD because controller doesn't support "
             "stack trace ADDs.",
             entry.id());
  }

  // An answer for an unknown key still gets an item, with its name and summary derived from the
  // key.
  DiagnosticData* diagnosticData = findOrCreateDiagnostic(name, type);
  if (!diagnosticData) return;  // beyond the item cap: nothing to file it under
  // A repeated entry for an item that has its answer already is skipped.
  if (!ZENT_CHECK(logger(), (!diagnosticData->dto()), name)) return;
  // Stores a copy, as the entry belongs to the response message. It comes before the refusal
  // handling because blacklisted() reads the id from this record.
  diagnosticData->setDto(std::make_unique<RegisteredDiagnostic>(entry));

  if (entry.id() < 0) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "ADD %1% of type %2% has been flagged for blacklisting and will not be registered.", outsideText(name),
             typeName);
    countBlacklisted(*diagnosticData);
    auto& record = *registrationLimits_[type];
    // The first -3 answer closes the type to new registrations. For an error or a stack trace this
    // closes both types, as they share the record.
    if (entry.id() == kControllerLimitedId && !record.controllerLimitReached) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
               "Controller limit for ADD type %1% has been hit.  Disabling ADD registration for that type.", typeName);
      record.controllerLimitReached = true;
    }
    return;
  }
  ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Application Diagnostic Data %1% of type %2% is registered with id %3%",
           outsideText(name), typeName, entry.id());
  const auto held = diagnostics_[type].find(diagnosticData->key());
  // Makes the item count towards the agent limit and lets applyConfiguration find it by id. The
  // entry does not keep the item alive.
  if (held != diagnostics_[type].end()) registeredIds_[type].emplace(entry.id(), held->second);
  // Called directly instead of through notifyOutcome, which would mark the waiting stack traces as
  // limited; on success they are queued at the end of processRegistrationResponse. At this moment
  // the record is set but the state is not yet REGISTERED.
  snapshotManager_.onDiagnosticProcessed(*diagnosticData, isErrorTypeLimited());
  diagnosticData->markRegistered();
}

// Marks registered items as excluded by type and id. A bad entry is logged and skipped while the
// others still apply. Exclusions only accumulate: an id absent from a later configuration does not
// clear the flag.
void DiagnosticRegistry::applyConfiguration(const dto::ApplicationDiagnosticDataInfo& info) {
  if (!info.has_addtypevsexcludedids()) return;
  for (const auto& entry : info.addtypevsexcludedids().entry()) {
    std::int64_t id = 0;
    if (!parseId(entry.value(), id)) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Unable to parse Diagnostic data ID %1%",
               outsideText(entry.value()));
      continue;
    }
    int type = 0;
    // The range test guards the array index below, since the enumeration may hold values beyond
    // the slots kept here.
    if (!enumValueNumber(objects::ApplicationDiagnosticDataType_descriptor(), entry.key(), type) ||
        type < 0 || type >= kNumDiagnosticTypes) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Unable to parse Diagnostic Data type %1%",
               outsideText(entry.key()));
      continue;
    }
    const auto found = registeredIds_[type].find(id);
    if (found != registeredIds_[type].end()) {
      // The id table holds weak references, so the item must be locked before use and is skipped
      // if it no longer exists.
      const auto item = found->second.lock();
      if (!item) continue;
      item->setExcluded();
    }
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Excluding ADD entry of type %1% and id %2%",
             outsideText(entry.key()), id);
  }
}

}  // namespace agent
}  // namespace zent
