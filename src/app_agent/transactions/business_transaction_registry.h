#pragma once

// The owner of every business transaction of one application agent state. It
// decides which transaction a new transaction context belongs to (by the id
// an incoming correlation header carries, by the header's name and type, or
// by the local entry point), creates transactions within the transaction
// limit and sends what the limit or the controller turns away to the default
// transaction. It registers its transactions with the controller, applies the
// controller's transaction configuration, runs the periodic work over all
// transactions, and holds the application, tier and incoming-call metric
// containers every finished request is recorded into.
//
// Construction: the registry takes the state services of its application
// agent state (which owns it and outlives it), the agent's delegate, the
// analytics hand-over (the collector the state builds just before the
// registry), the state's scheduler and the agent's deferred-release queue
// (both for the slow-request timer). The constructor reads only the agent
// core's state, the snapshot manager and the transaction limits of the
// services; the backend, federation and EUM parts and the context factory are
// reached at use, so the state may build them after the registry. It appends
// its transaction overflow handler and then its snapshot admission handler to
// the agent state's list of overflow handlers, which owns them.
//
// Ownership: the registry holds every transaction through shared pointers;
// contexts hold more, and a transaction points back to the registry through
// RegistryServices. It owns the transaction logger, the slow-request timer
// and the context store.
//
// Threads: every operation runs on the JavaScript thread and takes no lock,
// except snapshotOverflowHandler, which the slow-request timer also reaches
// (the handler's counters are atomic). The context store and the slow-request
// timer it fills have their own locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/log_rate_limit.h"
#include "agent/logger.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/transactions/transaction_sources.h"

namespace google {
namespace protobuf {
template <typename Element>
class RepeatedField;
template <typename Element>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class BTConfiguration;
class BusinessTransaction;
class HTTPRequestDataGathererConfig;
class ProcessSnapshotBTCalls;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zentrovalis {
namespace pb {
namespace Agent {
class BTConfigurations;
class DiagnosticSession;
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

namespace metrics {
class MetricContainer;
}  // namespace metrics

class AppAgentDelegate;
class BTOverflowHandler;
class BusinessTransactionContextStore;
class BusinessTransactionLogger;
class CorrelationHeader;
class DeferredReleaseQueue;
class ExitChainElement;
class Scheduler;
class SlowTransactionChecker;
struct BusinessTransactionKey;

// At most this many transactions known only by an incoming id, and this many
// incoming-call metric containers; incoming headers are outside input. Beyond
// them a remote id is looked up by name and a container is not created; both
// are counted.
constexpr std::size_t kMaxRemoteTransactions = 1000;
constexpr std::size_t kMaxIncomingCallContainers = 100;

// The exact instrumentation level that turns development mode on.
extern const char kDevelopmentInstrumentationLevel[];  // "DEVELOPMENT"

class BusinessTransactionRegistry : public RegistryServices, public Loggable {
 public:
  using TransactionRecord = com::corvanthine::ee::dto::pb::BusinessTransaction;
  using TransactionRecords = google::protobuf::RepeatedPtrField<TransactionRecord>;
  using TransactionConfiguration = com::corvanthine::ee::dto::pb::BTConfiguration;
  using TransactionConfigurations = zentrovalis::pb::Agent::BTConfigurations;
  using DiagnosticSessions = google::protobuf::RepeatedPtrField<zentrovalis::pb::Agent::DiagnosticSession>;
  using DataGathererConfigs =
      google::protobuf::RepeatedPtrField<com::corvanthine::ee::dto::pb::HTTPRequestDataGathererConfig>;
  using ProcessSnapshotRecords = google::protobuf::RepeatedPtrField<com::corvanthine::ee::dto::pb::ProcessSnapshotBTCalls>;
  using EumPairs = std::vector<std::pair<std::string, std::string>>;

  // See the file comment. Every reference must outlive the registry.
  BusinessTransactionRegistry(AppAgentStateServices& state, AppAgentDelegate& delegate,
                              TransactionAnalytics& analytics, Scheduler& scheduler,
                              DeferredReleaseQueue& releaseQueue);
  BusinessTransactionRegistry(const BusinessTransactionRegistry&) = delete;
  BusinessTransactionRegistry& operator=(const BusinessTransactionRegistry&) = delete;
  ~BusinessTransactionRegistry() override;

  // --- Contexts -----------------------------------------------------------

  // Has the state's factory make a context for the header (null: none came
  // with the request), assigns and binds
  // its transaction, starts it and enters it in the slow-request timer and
  // the context store. threadName goes unchanged to the factory.
  std::shared_ptr<BusinessTransactionContext> createContext(const BusinessTransactionKey& entryPoint,
                                                            std::unique_ptr<CorrelationHeader> header,
                                                            std::shared_ptr<AppAgentStateServices> agentState,
                                                            const std::string& threadName);
  // Stops the context; a completed stop is handed to analytics once. A
  // context without a transaction is not stopped (WARN) unless its header is
  // "notxdetect".
  void stopContext(BusinessTransactionContext& context);

  // Appends the EUM pairs of an originating context (long or one-letter
  // names); nothing, with a DEBUG line, unless EUM is enabled on the context
  // and its transaction has an id.
  void getEumMetadata(BusinessTransactionContext& context, bool shortForm, EumPairs& out);

  // --- Lookup and creation ------------------------------------------------

  // The transaction of the caller's key: found, created within the limit,
  // or the default transaction. Never null. A name over 200 bytes is cut
  // here (logged with the full name, which the transaction logger also
  // receives); build such a key by its members, as its constructor cuts.
  std::shared_ptr<BusinessTransaction> findOrCreate(const BusinessTransactionKey& key, bool needsRegistration);
  // A registered transaction of the key, or (allowKnown, within the limit or
  // for the default name) one the controller listed; null otherwise.
  std::shared_ptr<BusinessTransaction> findTransaction(const BusinessTransactionKey& key, bool allowKnown);
  // Registered, listed, or remote (created when new). Never null.
  std::shared_ptr<BusinessTransaction> findTransactionById(std::int64_t id);
  // A pending transaction of the key, a new one, or the default transaction
  // for a blacklisted or overflowed key. Never null.
  std::shared_ptr<BusinessTransaction> createTransaction(const BusinessTransactionKey& key, bool needsRegistration);
  bool isBlacklistedOrOverflow(const BusinessTransactionKey& key) const;

  // --- Assignment and correlation of an incoming request -----------------

  void assignBusinessTransaction(BusinessTransactionContext& context, const BusinessTransactionKey& entryPoint);
  bool needsLookupByName(const CorrelationHeader& header) const;
  // Judges the caller's account, marks the context, builds the incoming
  // chain, keeps incoming-call metrics and binds.
  void bindTransaction(BusinessTransactionContext& context, const std::shared_ptr<BusinessTransaction>& transaction,
                       const BusinessTransactionKey& entryPoint, bool doNotResolve);
  std::vector<metrics::MetricPathHop> buildIncomingChain(const std::vector<ExitChainElement>& hops,
                                                         bool sameApplication) const;

  // --- Registration with the controller -----------------------------------

  bool hasTransactionsToRegister() const;
  void collectTransactionsToRegister(TransactionRecords& out) const;
  void processRegistrationResponse(const TransactionRecords& registered, const TransactionRecords& invalid,
                                   const TransactionRecords& unregistered);
  void updateKnownTransactions(const TransactionRecords& listed);
  void removeExcludedTransactions(const google::protobuf::RepeatedField<std::int64_t>& ids);
  std::shared_ptr<BusinessTransaction> takeKnownTransaction(const BusinessTransactionKey& key);
  std::shared_ptr<BusinessTransaction> takeKnownTransactionById(std::int64_t id);

  // --- Controller configuration and periodic work -------------------------

  void updateDataGatherers(const DataGathererConfigs& configs);
  void updateTransactionConfigurations(const TransactionConfigurations& configurations);
  void updateRemoteTransactionConfigs(const TransactionConfigurations& configurations);
  void updateDiagnosticSessions(const DiagnosticSessions& sessions);
  void setInstrumentationLevel(const std::string& level);
  // Returns whether every-nth-request sampling was switched off.
  bool applyTransactionConfiguration(BusinessTransaction& transaction, const TransactionConfiguration& configuration);
  void resetOccurrenceCounters();
  void checkDevModeSuspension();
  void collectMetricContainers(std::vector<metrics::MetricContainer*>& containers);
  void aggregateRuntimeStatistics();
  void updatePeriodicSnapshotTimers();
  void addProcessSnapshot(ProcessSnapshotRecords& records);

  // --- RegistryServices ---------------------------------------------------

  Logger& logger() const override { return Loggable::logger(); }
  AppAgentStateServices& appAgentState() const override { return *state_; }
  metrics::MetricRegistry& metricRegistry() const override;
  SnapshotManager& snapshotManager() const override;
  SnapshotOverflowHandler& snapshotOverflowHandler() const override { return *snapshotOverflowHandler_; }
  std::shared_ptr<const HttpDataGathererConfigs> httpDataGathererConfigs() const override;
  // The configuration of that id, null when there is none; valid until the
  // next updateDataGatherers().
  const HttpDataGathererConfig* httpDataGathererConfig(std::int64_t id) const;
  bool developmentMode() const override { return developmentMode_; }
  void recordApplicationMetrics(std::int64_t timeTakenMs, UserExperience requestClass, std::int64_t errors,
                                std::int64_t httpErrors) override;
  void recordTierMetrics(std::int64_t timeTakenMs, UserExperience requestClass, std::int64_t errors,
                         std::int64_t httpErrors, std::int64_t threadTaskId) override;
  void recordTierExitCallMetrics(std::int64_t upstreamAppId, const std::string& upstreamComponent,
                                 std::int64_t timeTakenMs, UserExperience requestClass, std::int64_t errors,
                                 std::int64_t httpErrors) override;
  void promotePendingTransaction(BusinessTransaction& transaction) override;
  void ensureThreadTaskMetrics(std::int64_t threadTaskId) override;

  // --- Parts and counts ---------------------------------------------------

  BusinessTransactionLogger& transactionLogger() const { return *transactionLogger_; }
  BTOverflowHandler& overflowHandler() const { return *overflowHandler_; }
  BusinessTransactionContextStore& contextStore() const { return *contextStore_; }
  SlowTransactionChecker& slowTransactionChecker() const { return *slowTransactionChecker_; }

  // The count the limit tests: registered plus pending, less the default
  // transaction once it is registered.
  std::uint64_t transactionCount() const;
  std::size_t registeredCount() const;
  std::size_t pendingCount() const;
  std::size_t knownCount() const;
  std::size_t remoteCount() const;
  bool defaultTransactionRegistered() const;
  // Remote ids looked up by name because kMaxRemoteTransactions were held,
  // and incoming-call containers not created because
  // kMaxIncomingCallContainers were held.
  std::uint64_t droppedRemoteTransactions() const;
  std::uint64_t droppedIncomingCallContainers() const;

 private:
  struct Impl;

  AppAgentStateServices* state_;
  AppAgentDelegate* delegate_;
  TransactionAnalytics* analytics_;
  bool developmentMode_ = false;
  // Lines written for each request that reaches them (a name turned away by
  // the transaction limit, a transaction waiting for its registration), so
  // outside input repeats them.
  LogRateLimit droppingLog_;
  LogRateLimit limitReachedLog_;
  LogRateLimit pendingFoundLog_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<BusinessTransactionLogger> transactionLogger_;
  BTOverflowHandler* overflowHandler_;
  SnapshotOverflowHandler* snapshotOverflowHandler_;
  std::unique_ptr<SlowTransactionChecker> slowTransactionChecker_;
  std::unique_ptr<BusinessTransactionContextStore> contextStore_;
};

}  // namespace agent
}  // namespace zent
