/*
 * Keeps the agent's business transactions and moves them between four containers: pending (new,
 * awaiting registration), known (listed by the controller, not yet used), transactions
 * (registered) and remote (only an upstream caller's id is held). A new context gets its
 * transaction from the correlation header or its entry point, is bound to it with its upstream
 * chain, and is then given to the slow-transaction checker and the context store. Controller
 * responses and configuration updates move entries and change their settings; metric collection
 * and the periodic methods walk the same containers. No lock is taken, so calls must not overlap.
 */
#include "app_agent/transactions/business_transaction_registry.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index_container.hpp>
#include <cmath>
#include <exception>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/agent_state.h"
#include "agent/event_registry.h"
#include "agent/guid.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/backends/backend.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/eum_config.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/metrics/app_metrics.h"
#include "app_agent/metrics/tier_metrics.h"
#include "app_agent/snapshots/slow_transaction_checker.h"
#include "app_agent/snapshots/snapshot_collection_state.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "app_agent/transactions/bt_overflow_handler.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_context_store.h"
#include "app_agent/transactions/business_transaction_factory.h"
#include "app_agent/transactions/business_transaction_logger.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_limits.h"

namespace zent {
namespace agent {

// Compared exactly, case included: a level such as "development" turns development mode off.
const char kDevelopmentInstrumentationLevel[] = "DEVELOPMENT";

namespace {

namespace bmi = boost::multi_index;

// One transaction of a two-index container: its key and id are copied in, so
// lookups compare plain members.
struct TransactionEntry {
  // The copies are fixed at insertion. A transaction must have its id before it goes in, since
  // neither index sees a later change to the transaction.
  BusinessTransactionKey key;
  std::int64_t id;
  std::shared_ptr<BusinessTransaction> transaction;
};

// Tags that name the two indexes of TransactionSet. Both are unique, so an insert fails if either
// the key or the id is already held: with key A under id 5, neither A under id 6 nor B under id 5
// gets in.
struct ByKey {};
struct ById {};

using TransactionSet = bmi::multi_index_container<
    TransactionEntry,
    bmi::indexed_by<
        bmi::hashed_unique<bmi::tag<ByKey>, bmi::member<TransactionEntry, BusinessTransactionKey, &TransactionEntry::key>,
                           BusinessTransactionKeyHash>,
        bmi::hashed_unique<bmi::tag<ById>, bmi::member<TransactionEntry, std::int64_t, &TransactionEntry::id>>>>;

using KeyedTransactions =
    std::unordered_map<BusinessTransactionKey, std::shared_ptr<BusinessTransaction>, BusinessTransactionKeyHash>;
using KeySet = std::unordered_set<BusinessTransactionKey, BusinessTransactionKeyHash>;

// Identifies one upstream caller for the incoming-call metrics. For a federated caller both parts
// come from the ids set on the transaction, with the component id turned into text, so 12 becomes
// "12".
struct IncomingCallKey {
  std::int64_t appId;
  std::string component;
  bool operator==(const IncomingCallKey& other) const { return appId == other.appId && component == other.component; }
};

// Must cover no field that operator== leaves out: equal keys have to hash alike, or the map could
// hold the same caller twice.
struct IncomingCallKeyHash {
  std::size_t operator()(const IncomingCallKey& key) const {
    return std::hash<std::int64_t>()(key.appId) * 31 + std::hash<std::string>()(key.component);
  }
};

// Copies the transaction's present key and id into the entry. Returns false and leaves the set as
// it was when another entry has that key or that id.
bool insertEntry(TransactionSet& set, const std::shared_ptr<BusinessTransaction>& transaction) {
  return set.insert(TransactionEntry{transaction->getKey(), transaction->getId(), transaction}).second;
}

// The id sits four parent levels up. Each level is tested, so a record that lacks one, or has no
// id, gives 0, which updateKnownTransactions rejects along with negative ids.
std::int64_t recordId(const BusinessTransactionRegistry::TransactionRecord& record) {
  if (!record.has_parent() || !record.parent().has_parent() || !record.parent().parent().has_parent() ||
      !record.parent().parent().parent().has_parent() ||
      !record.parent().parent().parent().parent().has_id()) {
    return 0;
  }
  return record.parent().parent().parent().parent().id();
}

// Writes the id to the level recordId reads. Each mutable_parent call creates its level if absent,
// so an empty record works.
void setRecordId(BusinessTransactionRegistry::TransactionRecord& record, std::int64_t id) {
  record.mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
}

// Also four parents up. The const accessors answer with a default message for an absent level, so
// nothing is created on the way.
std::int64_t gathererId(const com::corvanthine::ee::dto::pb::HTTPRequestDataGathererConfig& config) {
  const auto& parent = config.parent();
  return parent.parent().parent().parent().id();
}

// Shared by the application, tier and incoming-call metrics. Error counts are reduced to one per
// call: a call with errors 3 and httpErrors 0 records its time, its class and a single error.
template <typename Metrics>
void recordInto(Metrics& metrics, std::int64_t timeTakenMs, UserExperience requestClass, std::int64_t errors,
                std::int64_t httpErrors) {
  metrics.recordCall(timeTakenMs);
  metrics.recordRequestClass(static_cast<std::int32_t>(requestClass));
  if (errors != 0) metrics.recordErrors(1);
  if (httpErrors != 0) metrics.recordHttpErrorCodes(1);
}

std::vector<std::int64_t> idList(const google::protobuf::RepeatedField<std::int64_t>& ids) {
  return std::vector<std::int64_t>(ids.begin(), ids.end());
}

}  // namespace

// State shared by the methods below. The containers hold shared pointers, so a transaction taken
// out of one lives on while another holder still has it.
struct BusinessTransactionRegistry::Impl {
  // Registered transactions: they count against the limit and their metric containers are
  // collected.
  TransactionSet transactions;
  // New transactions by cut key. They count against the limit from creation on, but their metric
  // containers are not collected until they move to transactions.
  KeyedTransactions pending;
  // Transactions held by an upstream caller's id, at most kMaxRemoteTransactions. They do not
  // count against the transaction limit.
  std::unordered_map<std::int64_t, std::shared_ptr<BusinessTransaction>> remote;
  // Listed by the controller for this tier. They do not count against the limit until a lookup
  // moves them to transactions.
  TransactionSet known;
  // Keys the controller marked invalid. Registration responses add to it and nothing here removes
  // from it.
  KeySet blacklisted;
  // Keys the controller left unregistered in its latest response. Each response and each exclusion
  // clears the set, after which the keys can be tried again.
  KeySet overflow;
  std::unique_ptr<metrics::AppMetrics> appMetrics;
  std::unique_ptr<metrics::TierMetrics> tierMetrics;
  // Keyed by thread task id. The tier's own metrics, id -1, are in tierMetrics instead.
  std::unordered_map<std::int64_t, std::shared_ptr<metrics::TierMetrics>> threadTaskTierMetrics;
  // At most kMaxIncomingCallContainers entries, made by bindTransaction and looked up when a call
  // is recorded.
  std::unordered_map<IncomingCallKey, std::shared_ptr<metrics::TierIncomingExitCallMetrics>, IncomingCallKeyHash>
      incomingCallMetrics;
  // Latest configuration per id, kept for ids not held yet as well, so that a transaction
  // registered later still gets it.
  std::unordered_map<std::int64_t, TransactionConfiguration> transactionConfigs;
  // The same for remote transactions; findTransactionById reads it when it creates one.
  std::unordered_map<std::int64_t, TransactionConfiguration> remoteTransactionConfigs;
  // Starts as an empty map and is replaced as a whole, so it is not null and lookups need no test
  // for that.
  std::shared_ptr<const HttpDataGathererConfigs> dataGatherers = std::make_shared<const HttpDataGathererConfigs>();
  // True while transactions holds the default transaction, for which transactionCount takes one
  // off.
  bool defaultTransactionRegistered = false;
  // Counts refused lookups, not distinct ids: the same id refused twice adds 2.
  std::uint64_t droppedRemoteTransactions = 0;
  std::uint64_t droppedIncomingCallContainers = 0;
};

BusinessTransactionRegistry::BusinessTransactionRegistry(AppAgentStateServices& state, AppAgentDelegate& delegate,
                                                         TransactionAnalytics& analytics, Scheduler& scheduler,
                                                         DeferredReleaseQueue& releaseQueue)
    : Loggable(state.agentState().logger()),
      state_(&state),
      delegate_(&delegate),
      analytics_(&analytics),
      impl_(std::make_unique<Impl>()),
      transactionLogger_(std::make_unique<BusinessTransactionLogger>(state.agentState().logger())),
      overflowHandler_(nullptr),
      snapshotOverflowHandler_(nullptr) {
  AgentState& agentState = state.agentState();
  impl_->appMetrics = std::make_unique<metrics::AppMetrics>(agentState.metricRegistry());
  // -1 is the thread task id that stands for the tier itself, as in recordTierMetrics.
  impl_->tierMetrics = std::make_unique<metrics::TierMetrics>(agentState.metricRegistry(), -1);
  // The handler is given the transaction logger, so the logger has to exist by now. The agent
  // state takes ownership of both overflow handlers; the registry keeps plain pointers, read
  // before the move empties the local unique_ptr.
  auto overflow =
      std::make_unique<BTOverflowHandler>(agentState, state.agentInfo().agentKind, *transactionLogger_, *this);
  overflowHandler_ = overflow.get();
  agentState.addOverflowHandler(std::move(overflow));
  auto snapshotOverflow = std::make_unique<SnapshotOverflowHandler>(agentState, state.snapshotManager());
  snapshotOverflowHandler_ = snapshotOverflow.get();
  agentState.addOverflowHandler(std::move(snapshotOverflow));
  // The contexts' start times come from the controller session's clock.
  const http::AgentControllerSession* session = &agentState.controllerSession();
  // Checker and store share this function, so both measure with one clock. It holds a plain
  // pointer, so the session must outlive them.
  auto now = [session]() { return session->now(); };
  slowTransactionChecker_ =
      std::make_unique<SlowTransactionChecker>(agentState.logger(), scheduler, delegate, releaseQueue, now);
  contextStore_ = std::make_unique<BusinessTransactionContextStore>(agentState.logger(), delegate, now);
}

BusinessTransactionRegistry::~BusinessTransactionRegistry() {
  // The order is spelled out so that it does not depend on how the members are declared: the store
  // and the checker, which were given contexts, go before the transactions, and the logger goes
  // last.
  contextStore_.reset();
  slowTransactionChecker_.reset();
  impl_.reset();
  transactionLogger_.reset();
}

// --- Keys, lookup and creation ---------------------------------------------

std::uint64_t BusinessTransactionRegistry::transactionCount() const {
  // Known and remote transactions are left out. With 40 registered, the default one among them,
  // and 3 pending, the result is 42.
  const std::uint64_t count = impl_->transactions.size() + impl_->pending.size();
  // The default transaction, once registered, does not count; the count
  // never wraps below 0.
  return impl_->defaultTransactionRegistered && count > 0 ? count - 1 : count;
}

// Matches the exact key, so a long name must already be cut. With allowKnown the lookup can change
// state: a known transaction that is found moves to the registered ones.
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::findTransaction(const BusinessTransactionKey& key,
                                                                                  bool allowKnown) {
  const auto& byKey = impl_->transactions.get<ByKey>();
  const auto found = byKey.find(key);
  if (found != byKey.end()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Found registered transaction: name [%1%] id [%2%]",
             outsideText(key.name),
             found->id);
    return found->transaction;
  }
  // Taking a known transaction raises the count, so it needs room like a new one. With a limit of
  // 50 and a count of 50 it stays in known and the result is null. The default transaction is let
  // through because it does not count once registered.
  if (allowKnown &&
      (transactionCount() < state_->transactionLimits().maxBusinessTransactions() || key.name == kDefaultTransactionName)) {
    return takeKnownTransaction(key);
  }
  return nullptr;
}

// Tries the registered and known transactions, then the pending ones, and only then the limit and
// creation. needsRegistration matters only if a transaction is created; one that is found keeps
// its own setting.
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::findOrCreate(const BusinessTransactionKey& key,
                                                                               bool needsRegistration) {
  // Only a name that is too long is copied.
  BusinessTransactionKey longKey;
  // Points at the caller's key or at longKey, which is declared outside the if so that cutKey
  // stays valid to the end.
  const BusinessTransactionKey* lookup = &key;
  if (key.name.size() > kMaxTransactionKeyNameBytes) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Truncating BT name [%1%] due to length limit [%2%]",
             outsideText(key.name),
             kMaxTransactionKeyNameBytes);
    longKey.name = cutTransactionName(key.name);
    longKey.entryPointType = key.entryPointType;
    lookup = &longKey;
  }
  const BusinessTransactionKey& cutKey = *lookup;
  if (auto found = findTransaction(cutKey, true)) return found;
  // A transaction already waiting for registration is found before the
  // limit is tested.
  if (impl_->pending.count(cutKey) != 0) return createTransaction(cutKey, needsRegistration);

  const std::uint64_t limit = state_->transactionLimits().maxBusinessTransactions();
  // Reached only for keys not found above. With a limit of 50, a count of 49 admits one more and a
  // count of 50 drops the key.
  if (transactionCount() >= limit) {
    ZENT_LOG_LIMITED(droppingLog_, logger(), kChannelAgent, LogLevel::INFO, "Dropping transaction [%1%]",
                     outsideText(cutKey.name));
    ZENT_LOG_LIMITED(limitReachedLog_, logger(), kChannelAgent, LogLevel::INFO,
             "Maximum transaction limit of %1% reached, no more transactions will be identified", limit);
    // The logger is given the name as it came, the overflow handler the cut one.
    transactionLogger_->logDroppedTransaction(key.name, key.entryPointType);
    return overflowHandler_->handleOverflow(cutKey.name, cutKey.entryPointType);
  }
  return createTransaction(cutKey, needsRegistration);
}

// The default transaction is exempt, so neither set can bar it. The sets are consulted at creation
// only: a key that is already registered is found before this test and is not affected.
bool BusinessTransactionRegistry::isBlacklistedOrOverflow(const BusinessTransactionKey& key) const {
  if (key.name == kDefaultTransactionName) return false;
  if (impl_->blacklisted.count(key) != 0) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Business transaction name [%1%] type [%2%] is marked as blacklisted",
             outsideText(key.name), outsideText(key.entryPointType));
    return true;
  }
  if (impl_->overflow.count(key) != 0) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Business transaction name [%1%] type [%2%] is marked as overflow",
             outsideText(key.name), outsideText(key.entryPointType));
    return true;
  }
  return false;
}

std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::createTransaction(const BusinessTransactionKey& key,
                                                                                    bool needsRegistration) {
  // Tested before the pending lookup, so a barred key goes to the overflow handler even if an
  // entry for it is pending.
  if (isBlacklistedOrOverflow(key)) return overflowHandler_->handleOverflow(key.name, key.entryPointType);
  const auto pending = impl_->pending.find(key);
  if (pending != impl_->pending.end()) {
    ZENT_LOG_LIMITED(pendingFoundLog_, logger(), kChannelAgent, LogLevel::INFO,
                     "New Business transaction %1% of entry point type %2% found", outsideText(key.name),
                     outsideText(key.entryPointType));
    return pending->second;
  }
  auto record = std::make_unique<TransactionRecord>();
  record->set_internalname(key.name);
  record->set_entrypointtype(key.entryPointType);
  record->set_background(false);
  ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "New Business transaction %1% of entry point type %2% created",
           outsideText(key.name), outsideText(key.entryPointType));
  // Kept in pending even when needsRegistration is false. collectTransactionsToRegister passes
  // such an entry over, and promotePendingTransaction can still register it once it has an id.
  auto transaction = std::make_shared<BusinessTransaction>(*this, std::move(record), needsRegistration);
  const auto emplaceRet = impl_->pending.emplace(key, transaction);
  ZENT_CHECK(logger(), (emplaceRet.second), "pending transaction " + key.name + " already held");
  return transaction;
}

// Looks in the registered, known and remote transactions in that order, then creates a remote one.
// A known transaction is taken here without the limit test that findTransaction makes. Null comes
// back only when remote is full, and the caller then goes by name.
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::findTransactionById(std::int64_t id) {
  const auto& byId = impl_->transactions.get<ById>();
  const auto found = byId.find(id);
  if (found != byId.end()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Found registered transaction: name [%1%] id [%2%]",
             outsideText(found->key.name), id);
    return found->transaction;
  }
  if (auto known = takeKnownTransactionById(id)) return known;

  const auto remote = impl_->remote.find(id);
  if (remote != impl_->remote.end()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Remote registered txn found id: %1%", id);
    return remote->second;
  }
  // Ids come from incoming headers: their number is bounded.
  if (impl_->remote.size() >= kMaxRemoteTransactions) {
    ++impl_->droppedRemoteTransactions;
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Remote transaction limit of %1% reached, transaction id %2% is looked up by name", kMaxRemoteTransactions,
             id);
    return nullptr;
  }
  // The record carries the id but no name or type. The id already exists upstream, so the
  // transaction is created as needing no registration.
  auto record = std::make_unique<TransactionRecord>();
  record->set_background(false);
  setRecordId(*record, id);
  ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "New remote registered business transaction id %1%", id);
  auto transaction = std::make_shared<BusinessTransaction>(*this, std::move(record), false);
  const auto result = impl_->remote.emplace(id, transaction);
  ZENT_CHECK(logger(), (result.second), "remote transaction " + std::to_string(id) + " already held");
  // A configuration may have come before the first call with this id. Later ones are applied by
  // updateRemoteTransactionConfigs.
  const auto config = impl_->remoteTransactionConfigs.find(id);
  if (config != impl_->remoteTransactionConfigs.end()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Updating BT config for new remote BT : %1%", id);
    transaction->setThresholds(config->second.requestthresholds());
    transaction->setDataGathererIds(idList(config->second.datagathererids()));
  }
  return transaction;
}

// --- Contexts ----------------------------------------------------------------

std::shared_ptr<BusinessTransactionContext> BusinessTransactionRegistry::createContext(
    const BusinessTransactionKey& entryPoint, std::unique_ptr<CorrelationHeader> header,
    std::shared_ptr<AppAgentStateServices> agentState, const std::string& threadName) {
  std::shared_ptr<BusinessTransactionContext> context =
      state_->businessTransactionFactory().create(std::move(header), std::move(agentState), threadName);
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Created context %1%", context->logIdentity());
  // Read before the assignment, so the time spent finding or creating the transaction falls after
  // the reading. The context is started only once its transaction is bound.
  context->takeClockReading();
  assignBusinessTransaction(*context, entryPoint);
  context->start();
  // One conversion serves both: each call would otherwise make its own
  // (a locked increment and decrement of the count).
  const std::shared_ptr<SlowRequestTarget> target = context;
  // Added after start(), so the checker and the store are handed only contexts that are started
  // and have been through assignment.
  slowTransactionChecker_->addContext(target);
  contextStore_->add(target);
  return context;
}

void BusinessTransactionRegistry::stopContext(BusinessTransactionContext& context) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Stopping BT with correlationHeader %1% context %2%",
           static_cast<const void*>(&context.correlationHeader()), context.logIdentity());
  // A context may lack a transaction only when its header asks for no detection. Otherwise it is
  // left as it is: not stopped and not handed to the analytics.
  if (!context.hasBusinessTransaction() && !context.correlationHeader().isNoTxDetect()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Business transaction context %1% was created without a corresponding Business transaction",
             context.logIdentity());
    return;
  }
  // A stopped context has recorded its metrics and been handed over.
  if (context.state() == ContextState::STOPPED) return;
  context.stop();
  // A deferred stop is handed over once, when it completes.
  if (context.state() == ContextState::STOPPED) analytics_->recordTransaction(context);
}

void BusinessTransactionRegistry::getEumMetadata(BusinessTransactionContext& context, bool shortForm,
                                                 EumPairs& out) {
  context.appendEumMetadata(shortForm, out);
}

// --- Assignment and correlation ---------------------------------------------

bool BusinessTransactionRegistry::needsLookupByName(const CorrelationHeader& header) const {
  // With local application 7 in account A, a header from 7 in A gives false, one from 7 in B gives
  // true, because the account tells equal application ids apart, and one from 9 gives true in
  // either account.
  if (header.isEmpty()) return true;
  // Tested before the ids, so such a header gives false even when it comes from another
  // application or account.
  if (header.isNoTxDetect()) return false;
  const NodeIdentity& node = state_->agentState().nodeIdentity();
  const std::int64_t appId = header.getAppId();
  if (appId == node.applicationId) {
    if (header.isSameAccount(node.accountGUID)) return false;
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "incoming correlation header from acct %1% to acct %2%",
             outsideText(header.getAccountGuid()), node.accountGUID);
    return true;
  }
  if (appId > 0) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "incoming correlation header from app %1% to app %2%", appId,
             node.applicationId);
  }
  return true;
}

// Chooses the transaction by the header's id, then by the name and type in the header, then by
// this node's own entry point, and binds the first one found or created.
void BusinessTransactionRegistry::assignBusinessTransaction(BusinessTransactionContext& context,
                                                            const BusinessTransactionKey& entryPoint) {
  const CorrelationHeader& header = context.correlationHeader();
  const NodeIdentity& node = state_->agentState().nodeIdentity();
  // Stays -1 for an empty header; the tests below accept only ids above 0.
  std::int64_t btId = -1;
  bool doNotResolve = false;
  const bool sameAccount = header.isSameAccount(node.accountGUID);
  if (!header.isEmpty()) {
    btId = header.getBtId();
    doNotResolve = header.isDoNotResolve();
    if (sameAccount && !doNotResolve && !header.hasThreadCorrelation()) {
      state_->backendResolutionQueue().add(header.getUnresolvedExitId());
    }
  }
  const bool byName = needsLookupByName(header);

  std::shared_ptr<BusinessTransaction> transaction;
  // Only a caller of this account may name the transaction by its id.
  if (btId > 0 && !byName && sameAccount) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "getting BT with id %1%", btId);
    // Null when the remote table is full; the lookup by name below then takes over.
    transaction = findTransactionById(btId);
  }
  // needsRegistration ends up false only when the header needs no lookup by name and carries no
  // positive id. A transaction created in that case is left out of the registration requests.
  if (!transaction) {
    // A remote id over the cap is named like a foreign caller's.
    const bool needsRegistration = byName || btId > 0;
    const std::string& btName = header.getBtName();
    const std::string& btType = header.getBtType();
    // Name and type form the key together, so a header with only one of them is ignored in favour
    // of the entry point.
    if (!btName.empty() && !btType.empty()) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "getting BT with name %1% type %2% in correlationHeader",
               outsideText(btName), outsideText(btType));
      transaction = findOrCreate(BusinessTransactionKey(btName, btType), needsRegistration);
    } else {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "getting BT with name %1% type %2%",
               outsideText(entryPoint.name),
               outsideText(entryPoint.entryPointType));
      transaction = findOrCreate(entryPoint, needsRegistration);
    }
  }
  bindTransaction(context, transaction, entryPoint, doNotResolve);
}

// Works out how the caller relates to this application, sets the upstream data and then the
// transaction on the context, and lastly offers the header to the transaction for its id. The
// transaction must not be null.
void BusinessTransactionRegistry::bindTransaction(BusinessTransactionContext& context,
                                                  const std::shared_ptr<BusinessTransaction>& transaction,
                                                  const BusinessTransactionKey& entryPoint, bool doNotResolve) {
  const CorrelationHeader& header = context.correlationHeader();
  const NodeIdentity& node = state_->agentState().nodeIdentity();
  const std::string& headerAccount = header.getAccountGuid();
  // Judged once, before the header is refreshed with this tier's values.
  const bool sameAccount = header.isSameAccount(node.accountGUID);
  bool correlated = false;
  bool federated = false;
  // For another account, correlated stays false unless federation is on, the account is a friend,
  // its entity ids are all there and the caller is resolved to the local application.
  if (!headerAccount.empty() && !sameAccount) {
    FederationRegistry& federation = state_->federationRegistry();
    if (federation.isEnabled() && federation.isFriend(headerAccount)) {
      const FederatedEntityIds ids = federation.entityIds(header);
      // -1 marks an entity that has no id yet. One missing id leaves this call uncorrelated; the
      // next call is judged anew.
      if (ids.component == -1 || ids.application == -1 || ids.account == -1) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
                 "Ignoring federated upstream transaction until all external meta-data entities have been registered");
      } else if (federation.isResolvedToLocalApplication(header)) {
        correlated = true;
        federated = true;
        // Set now because the incoming-call key below reads these ids back from the transaction.
        transaction->setFederatedUpstream(ids.component, ids.application, ids.account);
        ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "BT with name %1% type %2% is a federated txn",
                 outsideText(entryPoint.name), outsideText(entryPoint.entryPointType));
      } else {
        // Only queues the resolution; this call stays uncorrelated.
        federation.queueBackendResolution(header);
      }
    } else {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               "Not correlating transaction since account ids do not match. Local account id %1%, Remote account id %2%",
               node.accountGUID, outsideText(headerAccount));
    }
  }

  // Worked out here for the same reason as sameAccount: the last step needs the caller's
  // application id, not this tier's.
  const bool sameApplicationAndAccount = sameAccount && header.getAppId() == node.applicationId;
  if (header.isEmpty()) {
    context.setBusinessTransaction(transaction, {});
  } else {
    if (sameAccount) correlated = true;
    const std::int64_t upstreamAppId = header.getAppId();
    // Same account but another application: with local application 7, a caller from 9 is
    // cross-app. A federated caller is kept apart, so the two flags are not both true.
    const bool crossApp = correlated && !federated && upstreamAppId != node.applicationId;
    if (crossApp) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "BT with name %1% type %2% is a cross-app txn",
               outsideText(entryPoint.name), outsideText(entryPoint.entryPointType));
    }
    context.setUpstream(upstreamAppId, correlated, crossApp, federated);
    // A cross-app or federated caller contributes its last hop alone.
    std::vector<metrics::MetricPathHop> chain = buildIncomingChain(header.getExitChain(), !crossApp && !federated);

    // A separate container is kept for callers that are cross-app, federated or marked
    // do-not-resolve. A last hop with neither destination nor exit type, such as a bare thread
    // hop, describes no call to measure.
    if ((crossApp || federated || doNotResolve) && !chain.empty() &&
        (!chain.back().destination.empty() || !chain.back().exitType.empty())) {
      // recordTierExitCallMetrics has to be called with this same pair, or it finds no container.
      const IncomingCallKey key = federated
                                      ? IncomingCallKey{transaction->federatedApplicationId(),
                                                        std::to_string(transaction->federatedComponentId())}
                                      : IncomingCallKey{upstreamAppId, chain.back().component};
      if (impl_->incomingCallMetrics.count(key) == 0) {
        // Keys come from incoming headers: their number is bounded.
        if (impl_->incomingCallMetrics.size() >= kMaxIncomingCallContainers) {
          // The context is still bound; the calls of this caller just add nothing to the
          // incoming-call metrics.
          ++impl_->droppedIncomingCallContainers;
        } else {
          // 1 is a cross-app caller, 2 a federated one, and 0 one that is neither and is here
          // because of doNotResolve.
          const std::int32_t kind = crossApp ? 1 : (federated ? 2 : 0);
          // The exit type of the first call is the one kept: later calls with the same key reuse
          // this container, whatever their own type.
          impl_->incomingCallMetrics.emplace(
              key, std::make_shared<metrics::TierIncomingExitCallMetrics>(metricRegistry(), kind, chain.back().exitType,
                                                                          key.appId, key.component));
        }
      }
    }
    context.setBusinessTransaction(transaction, chain);
  }
  transaction->useContinuingTransactionId(header, sameApplicationAndAccount);
}

std::vector<metrics::MetricPathHop> BusinessTransactionRegistry::buildIncomingChain(
    const std::vector<ExitChainElement>& hops, bool sameApplication) const {
  std::vector<metrics::MetricPathHop> chain;
  if (hops.empty()) return chain;
  if (!sameApplication) {
    // From outside the application only the hop that entered it matters. Its destination is left
    // empty, so the test in bindTransaction rests on the exit type.
    const ExitChainElement& last = hops.back();
    chain.push_back({last.from(), std::string(), effectiveExitType(last.exitType(), last.exitSubtype()),
                     last.threadIds()});
    return chain;
  }
  // Given a hop from A to B and then one from C with no destination, the result holds both if
  // thread chains are supported, the second without an exit type, and only the first if not. The
  // result can therefore be empty although hops is not.
  const bool threadChain = state_->transactionLimits().supportThreadAddIdChain();
  chain.reserve(hops.size());
  for (const ExitChainElement& hop : hops) {
    if (!hop.to().empty()) {
      chain.push_back({hop.from(), hop.to(), effectiveExitType(hop.exitType(), hop.exitSubtype()), hop.threadIds()});
    } else if (threadChain) {
      chain.push_back({hop.from(), std::string(), std::string(), hop.threadIds()});
    }
  }
  return chain;
}

// --- Metric recording ----------------------------------------------------------

metrics::MetricRegistry& BusinessTransactionRegistry::metricRegistry() const {
  return state_->agentState().metricRegistry();
}

SnapshotManager& BusinessTransactionRegistry::snapshotManager() const { return state_->snapshotManager(); }

// Shares the current map: a holder goes on reading it unchanged after updateDataGatherers has put
// a new one in place.
std::shared_ptr<const HttpDataGathererConfigs> BusinessTransactionRegistry::httpDataGathererConfigs() const {
  return impl_->dataGatherers;
}

// Null for an unknown id. The pointer leads into the current map and lasts only as long as that
// map, so a caller that needs it across an update must also hold httpDataGathererConfigs().
const HttpDataGathererConfig* BusinessTransactionRegistry::httpDataGathererConfig(std::int64_t id) const {
  const auto found = impl_->dataGatherers->find(id);
  return found == impl_->dataGatherers->end() ? nullptr : &found->second;
}

void BusinessTransactionRegistry::recordApplicationMetrics(std::int64_t timeTakenMs, UserExperience requestClass,
                                                           std::int64_t errors, std::int64_t httpErrors) {
  recordInto(*impl_->appMetrics, timeTakenMs, requestClass, errors, httpErrors);
}

// -1 selects the tier itself. Any other id needs ensureThreadTaskMetrics first; without a
// container the call is not recorded.
void BusinessTransactionRegistry::recordTierMetrics(std::int64_t timeTakenMs, UserExperience requestClass,
                                                    std::int64_t errors, std::int64_t httpErrors,
                                                    std::int64_t threadTaskId) {
  if (threadTaskId == -1) {
    recordInto(*impl_->tierMetrics, timeTakenMs, requestClass, errors, httpErrors);
    return;
  }
  const auto found = impl_->threadTaskTierMetrics.find(threadTaskId);
  if (found != impl_->threadTaskTierMetrics.end()) {
    recordInto(*found->second, timeTakenMs, requestClass, errors, httpErrors);
  }
}

// Looks up only. Containers are made by bindTransaction, so a new caller that arrives after the
// cap is reached records nothing here.
void BusinessTransactionRegistry::recordTierExitCallMetrics(std::int64_t upstreamAppId,
                                                            const std::string& upstreamComponent,
                                                            std::int64_t timeTakenMs, UserExperience requestClass,
                                                            std::int64_t errors, std::int64_t httpErrors) {
  const auto found = impl_->incomingCallMetrics.find(IncomingCallKey{upstreamAppId, upstreamComponent});
  if (found != impl_->incomingCallMetrics.end()) {
    recordInto(*found->second, timeTakenMs, requestClass, errors, httpErrors);
  }
}

// Creates the container once; a repeated call keeps the one in use and what it has recorded.
void BusinessTransactionRegistry::ensureThreadTaskMetrics(std::int64_t threadTaskId) {
  if (impl_->threadTaskTierMetrics.count(threadTaskId) != 0) return;
  impl_->threadTaskTierMetrics.emplace(threadTaskId,
                                       std::make_shared<metrics::TierMetrics>(metricRegistry(), threadTaskId));
}

// --- Registration --------------------------------------------------------------

namespace {

// Calls handler(copy of the record, key) for every record with a name and an
// entry-point type; the name is not cut.
template <typename Handler>
void forEachListedTransaction(const BusinessTransactionRegistry::TransactionRecords& records, Handler handler) {
  for (const auto& record : records) {
    if (!record.has_entrypointtype() || !record.has_internalname()) continue;
    BusinessTransactionKey key;
    key.name = record.internalname();
    key.entryPointType = record.entrypointtype();
    // Handing over a copy lets the handler move the record into a transaction while the response
    // stays intact.
    handler(std::make_unique<BusinessTransactionRegistry::TransactionRecord>(record), key);
  }
}

}  // namespace

// Can be true while collectTransactionsToRegister adds nothing, if no pending transaction needs
// registration.
bool BusinessTransactionRegistry::hasTransactionsToRegister() const {
  return state_->agentState().initialConfigUpdateReceived() && !impl_->pending.empty();
}

// Appends copies and leaves pending as it is, so an entry is sent again at each collection until a
// response, a promotion or a new controller list takes it out.
void BusinessTransactionRegistry::collectTransactionsToRegister(TransactionRecords& out) const {
  if (!state_->agentState().initialConfigUpdateReceived()) return;
  const std::int64_t tierId = state_->agentState().nodeIdentity().componentId;
  for (const auto& entry : impl_->pending) {
    const BusinessTransaction& transaction = *entry.second;
    if (!transaction.needsRegistration()) continue;
    // ZENT_CHECK yields the condition, so an entry that already has an id is reported and skipped
    // rather than sent for a second one.
    if (!ZENT_CHECK(logger(), (!transaction.hasBtId()), "pending transaction " + transaction.getName() + " has an id")) {
      continue;
    }
    TransactionRecord* record = out.Add();
    *record = transaction.record();
    // Set on the copy in the request; the transaction's own record does not change.
    record->set_componentid(tierId);
  }
}

// Settles the pending entries: registered ones move to transactions, invalid ones are blacklisted
// and unregistered ones are marked overflow. Entries named in none of the three lists stay
// pending.
void BusinessTransactionRegistry::processRegistrationResponse(const TransactionRecords& registered,
                                                              const TransactionRecords& invalid,
                                                              const TransactionRecords& unregistered) {
  forEachListedTransaction(registered, [this](std::unique_ptr<TransactionRecord> record,
                                              const BusinessTransactionKey& key) {
    const auto pending = impl_->pending.find(key);
    // The entry may have been promoted or replaced by a listed one since the request, and then the
    // answer is ignored.
    if (pending == impl_->pending.end()) return;
    std::shared_ptr<BusinessTransaction> transaction = pending->second;
    // Must come before insertEntry, which copies the transaction's id into the entry: the id
    // arrives with this record.
    transaction->markRegistered(std::move(record), 1);
    insertEntry(impl_->transactions, transaction);
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Registered Business Transaction successfully, name [%1%] id [%2%]",
             outsideText(key.name), transaction->getId());
    // The configuration may have arrived before the id was held, so the stored one is applied now.
    const auto config = impl_->transactionConfigs.find(transaction->getId());
    if (config != impl_->transactionConfigs.end() && applyTransactionConfiguration(*transaction, config->second)) {
      resetOccurrenceCounters();
    }
    if (transaction->getName() == kDefaultTransactionName) impl_->defaultTransactionRegistered = true;
    // The key is a copy made by forEachListedTransaction, not a reference into the map, so erasing
    // the entry does not invalidate it.
    impl_->pending.erase(key);
  });
  forEachListedTransaction(invalid, [this](std::unique_ptr<TransactionRecord>, const BusinessTransactionKey& key) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Business Transaction, name [%1%] type [%2%] marked invalid by controller",
             outsideText(key.name), outsideText(key.entryPointType));
    // Bars the key from creation; dropping the pending entry stops it from being sent again.
    impl_->blacklisted.insert(key);
    impl_->pending.erase(key);
  });
  // Only the latest response counts: a key marked overflow earlier and not listed again can be
  // created anew.
  impl_->overflow.clear();
  forEachListedTransaction(unregistered, [this](std::unique_ptr<TransactionRecord>, const BusinessTransactionKey& key) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Business Transaction, name [%1%] type [%2%] marked overflow by controller",
             outsideText(key.name), outsideText(key.entryPointType));
    impl_->overflow.insert(key);
    impl_->pending.erase(key);
  });
}

// Replaces the whole list, so an unused transaction that is no longer listed is dropped. If a key
// or an id is listed twice the first record stays, because insertEntry refuses the second.
void BusinessTransactionRegistry::updateKnownTransactions(const TransactionRecords& listed) {
  impl_->known.clear();
  const std::int64_t tierId = state_->agentState().nodeIdentity().componentId;
  forEachListedTransaction(listed, [this, tierId](std::unique_ptr<TransactionRecord> record,
                                                  const BusinessTransactionKey& key) {
    if (record->componentid() != tierId) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "BT component id %1% is different from tierId %2%",
               record->componentid(), tierId);
      return;
    }
    // Read before the record is moved into the transaction below.
    const std::int64_t id = recordId(*record);
    if (id <= 0) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "ID %1% from controller is invalid for BT [%2%]", id,
               outsideText(key.name));
      return;
    }
    // The listed entry takes the place of a remote one with its id and a pending one with its key.
    // A pending entry left here could be sent for registration although the controller already has
    // an id for it.
    impl_->remote.erase(id);
    impl_->pending.erase(key);
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "New Business transaction %1% of entry point type %2% known id %3%",
             outsideText(key.name), outsideText(key.entryPointType), id);
    auto transaction = std::make_shared<BusinessTransaction>(*this, std::move(record), true);
    // State 2 marks a transaction that is listed but unused; the lookup that takes it sets 1.
    transaction->setRegistrationState(2);
    insertEntry(impl_->known, transaction);
  });
}

namespace {

// Moves a listed transaction into the registered ones.
template <typename Index, typename Lookup>
std::shared_ptr<BusinessTransaction> takeFrom(Index& index, const Lookup& lookup) {
  const auto found = index.find(lookup);
  if (found == index.end()) return nullptr;
  // Copied out before erase destroys the entry. Erasing through one index removes the entry from
  // the other as well.
  std::shared_ptr<BusinessTransaction> transaction = found->transaction;
  index.erase(found);
  return transaction;
}

}  // namespace

// Moves the entry from known to transactions, from where later lookups find it. Null means the key
// is not listed.
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::takeKnownTransaction(
    const BusinessTransactionKey& key) {
  std::shared_ptr<BusinessTransaction> transaction = takeFrom(impl_->known.get<ByKey>(), key);
  if (!transaction) return nullptr;
  const std::int64_t id = transaction->getId();
  ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Found pre-registered Business transaction: name [%1%] id [%2%]",
           outsideText(key.name), id);
  transaction->setRegistrationState(1);
  if (!insertEntry(impl_->transactions, transaction)) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Business transaction name [%1%] already registered",
             outsideText(key.name));
  }
  // Without the flag the default transaction would use up one place under the limit.
  if (key.name == kDefaultTransactionName) impl_->defaultTransactionRegistered = true;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Converted Business transaction from controller: name [%1%] id [%2%]",
           outsideText(key.name), id);
  return transaction;
}

// The same move, found by id. The name for the default test is taken from the transaction, as the
// caller has no key to give.
std::shared_ptr<BusinessTransaction> BusinessTransactionRegistry::takeKnownTransactionById(std::int64_t id) {
  std::shared_ptr<BusinessTransaction> transaction = takeFrom(impl_->known.get<ById>(), id);
  if (!transaction) return nullptr;
  const std::string& name = transaction->getName();
  ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Found pre-registered Business transaction: name [%1%] id [%2%]",
           outsideText(name), id);
  transaction->setRegistrationState(1);
  if (!insertEntry(impl_->transactions, transaction)) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Business transaction name [%1%] already registered",
             outsideText(name));
  }
  if (name == kDefaultTransactionName) impl_->defaultTransactionRegistered = true;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Converted Business transaction from controller: name [%1%] id [%2%]",
           outsideText(name), id);
  return transaction;
}

// Removes each id from the registered and the known transactions; an id in neither is passed over.
// The key is not blacklisted by this, so a later call can create it as a new transaction.
void BusinessTransactionRegistry::removeExcludedTransactions(const google::protobuf::RepeatedField<std::int64_t>& ids) {
  auto& byId = impl_->transactions.get<ById>();
  for (const std::int64_t id : ids) {
    const auto found = byId.find(id);
    if (found != byId.end()) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Removing excluded business transaction [%1%]", id);
      // The default transaction no longer registered counts again.
      if (found->key.name == kDefaultTransactionName) impl_->defaultTransactionRegistered = false;
      byId.erase(found);
    }
    impl_->known.get<ById>().erase(id);
  }
  // Removals can make room, so keys marked overflow get another try.
  impl_->overflow.clear();
}

// Registers a pending transaction that has gained an id without a registration response.
void BusinessTransactionRegistry::promotePendingTransaction(BusinessTransaction& transaction) {
  if (!transaction.hasBtId()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Business transaction %1% is registered, but has no id",
             outsideText(transaction.getName()));
    return;
  }
  const auto pending = impl_->pending.find(transaction.getKey());
  // A different transaction may be pending under the same key, so the object itself is compared
  // and not just the key.
  if (pending == impl_->pending.end() || pending->second.get() != &transaction) return;
  // Registered under the adopted id, its metrics are uploaded.
  if (!insertEntry(impl_->transactions, pending->second)) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Business transaction name [%1%] already registered",
             outsideText(transaction.getName()));
    // The entry stays pending, with its registration state unchanged.
    return;
  }
  // The id is already in place, so the insert could come first here, unlike in
  // processRegistrationResponse, and there is no new record to hand over.
  transaction.markRegistered(nullptr, 1);
  if (transaction.getName() == kDefaultTransactionName) impl_->defaultTransactionRegistered = true;
  impl_->pending.erase(pending);
}

// --- Configuration and periodic work -------------------------------------------

void BusinessTransactionRegistry::updateDataGatherers(const DataGathererConfigs& configs) {
  // Built aside and swapped in at the end. A gatherer that configs no longer lists is gone after
  // the update.
  auto gatherers = std::make_shared<HttpDataGathererConfigs>();
  for (const auto& config : configs) {
    HttpDataGathererConfig gatherer;
    for (const auto& parameter : config.requestparameters()) gatherer.parameterNames.insert(parameter.name());
    gatherer.cookieNames.insert(config.cookienames().begin(), config.cookienames().end());
    gatherer.headerNames.insert(config.headers().begin(), config.headers().end());
    gatherer.sessionKeys.insert(config.sessionkeys().begin(), config.sessionkeys().end());
    gatherer.gatherUrl = config.gatherurl();
    gatherer.enabledForApm = config.parent().enabledforapm();
    gatherer.enabledForAnalytics = config.parent().enabledforanalytics();
    // emplace keeps the first of two configurations that share an id.
    gatherers->emplace(gathererId(config), std::move(gatherer));
  }
  impl_->dataGatherers = std::move(gatherers);
}

void BusinessTransactionRegistry::updateTransactionConfigurations(const TransactionConfigurations& configurations) {
  // Gathered over the whole loop, so the counters are reset once at the end and not for each
  // entry.
  bool occurrenceSamplingOff = false;
  for (const auto& entry : configurations.configurations()) {
    const std::int64_t id = entry.btid();
    // A later configuration replaces the stored one.
    impl_->transactionConfigs[id] = entry.configuration();
    const auto& registered = impl_->transactions.get<ById>();
    const auto found = registered.find(id);
    if (found != registered.end()) {
      // The |= operator does not short-circuit: the configuration is applied even when the flag is
      // already true.
      occurrenceSamplingOff |= applyTransactionConfiguration(*found->transaction, entry.configuration());
      continue;
    }
    const auto& known = impl_->known.get<ById>();
    const auto listed = known.find(id);
    if (listed != known.end()) {
      occurrenceSamplingOff |= applyTransactionConfiguration(*listed->transaction, entry.configuration());
      continue;
    }
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Skipping snapshot policy configuration for unknown Business transaction %1%", id);
  }
  if (occurrenceSamplingOff) resetOccurrenceCounters();
}

// Remote transactions take only the thresholds and the gatherer ids; snapshot policy and
// development mode are not applied to them. The configuration is stored even when the id is not
// held yet.
void BusinessTransactionRegistry::updateRemoteTransactionConfigs(const TransactionConfigurations& configurations) {
  for (const auto& entry : configurations.configurations()) {
    const std::int64_t id = entry.btid();
    impl_->remoteTransactionConfigs[id] = entry.configuration();
    const auto found = impl_->remote.find(id);
    if (found == impl_->remote.end()) continue;
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Updating BT config for remote BT : %1%", id);
    found->second->setThresholds(entry.configuration().requestthresholds());
    found->second->setDataGathererIds(idList(entry.configuration().datagathererids()));
  }
}

// Returns the answer of setSnapshotPolicy instead of acting on it, because a reset covers many
// transactions and the callers choose when to do it.
bool BusinessTransactionRegistry::applyTransactionConfiguration(BusinessTransaction& transaction,
                                                                const TransactionConfiguration& configuration) {
  const bool occurrenceSamplingOff = transaction.setSnapshotPolicy(configuration.policy());
  transaction.setThresholds(configuration.requestthresholds());
  transaction.setDataGathererIds(idList(configuration.datagathererids()));
  transaction.setDevMode(idList(configuration.originatingnodesidsindevmode()),
                         state_->agentState().nodeIdentity().componentNodeId);
  return occurrenceSamplingOff;
}

// Covers registered and pending transactions; known and remote ones keep their counts.
void BusinessTransactionRegistry::resetOccurrenceCounters() {
  for (const auto& entry : impl_->transactions) entry.transaction->resetOccurrenceCount();
  for (const auto& entry : impl_->pending) entry.second->resetOccurrenceCount();
}

void BusinessTransactionRegistry::updateDiagnosticSessions(const DiagnosticSessions& sessions) {
  std::size_t configured = 0;
  // Starts the session if the set holds its id and does nothing otherwise. Both sets are tried
  // below, so a transaction that is listed but unused can have a session too.
  const auto start = [&](const TransactionSet& set, const zentrovalis::pb::Agent::DiagnosticSession& session) {
    const auto& byId = set.get<ById>();
    const auto found = byId.find(session.btid());
    if (found == byId.end()) return;
    ++configured;
    found->transaction->snapshotCollectionState().startOnDemandSession(session);
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Diagnostic session configured for Business transaction %1%",
             outsideText(found->transaction->getName()));
  };
  for (const auto& session : sessions) {
    start(impl_->transactions, session);
    start(impl_->known, session);
  }
  if (!sessions.empty()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Diagnostic sessions configured for %1% Business transactions, %2% diagnostic sessions received from controller",
             configured, sessions.size());
  }
}

void BusinessTransactionRegistry::setInstrumentationLevel(const std::string& level) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Instrumentation level changed to %1%", level);
  developmentMode_ = level == kDevelopmentInstrumentationLevel;
}

// Suspends only above the threshold: at 100, a count of 100 changes nothing and 101 suspends. The
// mode then stays off until setInstrumentationLevel turns it on again, so the event is raised once
// per suspension.
void BusinessTransactionRegistry::checkDevModeSuspension() {
  const std::uint64_t cpm = static_cast<std::uint64_t>(impl_->appMetrics->callCount());
  const std::uint64_t threshold = static_cast<std::uint64_t>(state_->transactionLimits().devModeSuspendCpm());
  if (!developmentMode_ || cpm <= threshold) return;
  developmentMode_ = false;
  const std::string text = "Dev Mode suspended because current CPM " + std::to_string(cpm) +
                           " exceeds suspend threshold " + std::to_string(threshold);
  state_->agentState().eventRegistry().addEvent(zentrovalis::pb::Agent::WARN, zentrovalis::pb::Agent::AGENT_EVENT, text);
  // Passed as an argument, so the text is not itself read as a format.
  ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "%1%", text);
}

// Appends plain pointers; the registry and its transactions keep ownership, so the pointers must
// be used before an update removes entries. Pending and known transactions are left out.
void BusinessTransactionRegistry::collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) {
  // Done first, so the call count is judged before the containers are handed to the caller.
  checkDevModeSuspension();
  containers.push_back(impl_->appMetrics.get());
  containers.push_back(impl_->tierMetrics.get());
  for (const auto& entry : impl_->threadTaskTierMetrics) containers.push_back(entry.second.get());
  for (const auto& entry : impl_->incomingCallMetrics) containers.push_back(entry.second.get());
  for (const auto& entry : impl_->transactions) entry.transaction->collectMetricContainers(containers);
  for (const auto& entry : impl_->remote) entry.second->collectMetricContainers(containers);
}

// One round over the transactions, closed for each by nextMinute(). Thresholds are refreshed first
// and automatic sessions started next, so both come before the collection state moves on.
void BusinessTransactionRegistry::aggregateRuntimeStatistics() {
  AgentState& agentState = state_->agentState();
  for (const auto& entry : impl_->transactions) {
    BusinessTransaction& transaction = *entry.transaction;
    transaction.updateThresholdsFromStatistics();
    SnapshotCollectionState& collection = transaction.snapshotCollectionState();
    zentrovalis::pb::Agent::DiagnosticSession session;
    session.set_btid(transaction.getId());
    // One session is built per transaction, so if several triggers fire in a round they share its
    // guid, and each event carries that guid.
    session.set_sessionguid(generateGuid());
    const auto policy = collection.policy().get();
    // Without a policy the session is started with a count of 0.
    session.set_count(policy ? policy->numberofsnapshotstocollectonslaviolation() : 0);
    for (const AutomaticSessionTrigger& trigger : transaction.collectAutomaticSessionTriggers()) {
      AgentEventData* event = agentState.eventRegistry().addEvent(
          zentrovalis::pb::Agent::WARN, zentrovalis::pb::Agent::DIAGNOSTIC_SESSION, trigger.summary);
      // The event may be refused; the session is started all the same.
      if (event != nullptr) {
        event->set_guid(session.sessionguid());
        event->set_subtype(trigger.subType);
        agentState.eventRegistry().setControllerTimestamp(*event, agentState.skewAdjustedTime());
      }
      collection.startAutomaticSession(session, trigger.reason);
    }
    collection.nextMinute();
  }
  // Remote and pending transactions get the same upkeep but no automatic sessions or events.
  const auto fold = [](BusinessTransaction& transaction) {
    transaction.updateThresholdsFromStatistics();
    transaction.snapshotCollectionState().nextMinute();
  };
  for (const auto& entry : impl_->remote) fold(*entry.second);
  for (const auto& entry : impl_->pending) fold(*entry.second);
}

// Only registered transactions are ticked; the timers of pending, known and remote ones stand
// still.
void BusinessTransactionRegistry::updatePeriodicSnapshotTimers() {
  for (const auto& entry : impl_->transactions) entry.transaction->snapshotCollectionState().tickPeriodicTimer();
}

// Add() appends a record at once, so the count is tested first to keep empty records out.
void BusinessTransactionRegistry::addProcessSnapshot(ProcessSnapshotRecords& records) {
  for (const auto& entry : impl_->transactions) {
    if (entry.transaction->processSnapshotCallCount() > 0) entry.transaction->reportProcessSnapshotCalls(*records.Add());
  }
}

// --- Counts --------------------------------------------------------------------

std::size_t BusinessTransactionRegistry::registeredCount() const { return impl_->transactions.size(); }
// Raw size, including entries that need no registration. transactionCount is the figure to hold
// against the limit.
std::size_t BusinessTransactionRegistry::pendingCount() const { return impl_->pending.size(); }
std::size_t BusinessTransactionRegistry::knownCount() const { return impl_->known.size(); }
std::size_t BusinessTransactionRegistry::remoteCount() const { return impl_->remote.size(); }
bool BusinessTransactionRegistry::defaultTransactionRegistered() const { return impl_->defaultTransactionRegistered; }
std::uint64_t BusinessTransactionRegistry::droppedRemoteTransactions() const {
  return impl_->droppedRemoteTransactions;
}
// Grows with each call bound while its caller has no container and the table is full, so one
// caller can add to it many times.
std::uint64_t BusinessTransactionRegistry::droppedIncomingCallContainers() const {
  return impl_->droppedIncomingCallContainers;
}

}  // namespace agent
}  // namespace zent
