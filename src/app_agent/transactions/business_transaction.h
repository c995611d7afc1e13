#pragma once

// One named business transaction (one per name and entry-point type): the
// controller's description of it and its registration state, the slow,
// very-slow and stall thresholds every finished request is classified
// against, its response-time statistics, one metric container per upstream
// key, the per-backend exit-call records, its snapshot collection state,
// dev-mode flag, data-gatherer ids and federated upstream ids.
//
// Ownership: the registry creates every transaction and holds it through a
// shared pointer; each context of the transaction holds another. The registry
// (reached through RegistryServices) outlives its transactions. Backends list
// the transaction while it keeps records for them; the destructor takes it off
// their lists before the records go.
//
// All operations run on the JavaScript thread; the object takes no lock. The
// slow-request timer reads only `registry()`, which never changes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/logger.h"
#include "app_agent/backends/calling_transaction.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/metrics/metric_sources.h"
#include "app_agent/snapshots/response_time_statistics.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class BusinessTransaction;
class BTRequestThresholds;
class ProcessSnapshotBTCalls;
class SnapshotCollectionPolicy;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

namespace metrics {
class ExitCallMetrics;
class MetricContainer;
}  // namespace metrics

class Backend;
class CorrelationHeader;
class RegistryServices;
class SnapshotCollectionState;

using BusinessTransactionRecord = com::corvanthine::ee::dto::pb::BusinessTransaction;
using BTRequestThresholds = com::corvanthine::ee::dto::pb::BTRequestThresholds;
using ProcessSnapshotBTCalls = com::corvanthine::ee::dto::pb::ProcessSnapshotBTCalls;

enum class ThresholdType : std::int32_t {
  NONE = 0,  // no threshold given, or an evaluation type not known here
  PERCENTAGE_DEVIATION = 1,
  STATIC = 2,
  STANDARD_DEVIATION = 3,
};

enum class UserExperience : std::int32_t { NORMAL = 0, SLOW = 1, VERY_SLOW = 2, STALL = 3 };

// "NORMAL", "SLOW", "VERY_SLOW" or "STALL".
const char* userExperienceText(UserExperience experience);

// The name of the registry's default transaction.
extern const char kDefaultTransactionName[];  // "_ZENTROVALIS_DEFAULT_TX_"

// Most bytes of a transaction name in its key.
constexpr std::size_t kMaxTransactionKeyNameBytes = 200;
// Most metric containers, and most exit-call records, a transaction keeps
// before a new upstream key (a new chain) is recorded under the aggregate key
// (for exit-call records: the empty chain) instead. Upstream keys come from
// outside input, so their number is bounded.
constexpr std::size_t kMaxUpstreamKeysPerTransaction = 100;

// The name cut to at most kMaxTransactionKeyNameBytes bytes, moved back to
// the start of a UTF-8 sequence so that no character is split.
std::string cutTransactionName(const std::string& name);

// How the registry finds a transaction: its name (cut to 200 bytes) and its
// entry-point type.
struct BusinessTransactionKey {
  std::string name;
  std::string entryPointType;

  BusinessTransactionKey() = default;
  BusinessTransactionKey(const std::string& transactionName, std::string type);

  bool operator==(const BusinessTransactionKey& other) const {
    return name == other.name && entryPointType == other.entryPointType;
  }
  bool operator!=(const BusinessTransactionKey& other) const { return !(*this == other); }
};

struct BusinessTransactionKeyHash {
  std::size_t operator()(const BusinessTransactionKey& key) const;
};

// Where a finished request came from, as its context saw it: the upstream
// application (-1 when none), the registry's three flags and the incoming
// chain of tiers. Refers to the context's chain; valid during the call only.
struct UpstreamIdentity {
  std::int64_t appId;
  bool correlated;
  bool crossApp;
  bool federated;
  const std::vector<metrics::MetricPathHop>& chain;
};

// One automatic diagnostic session that should start.
struct AutomaticSessionTrigger {
  std::string reason;   // kept by the collection state as the session's text
  std::string summary;  // the text of the agent event
  std::string subType;  // the event's sub-type and the kind of session
};

class BusinessTransaction final : public metrics::BusinessTransactionInfo,
                                  public CallingTransaction,
                                  public Loggable {
 public:
  // Takes the logger from the registry and the record (never null) over.
  BusinessTransaction(RegistryServices& registry, std::unique_ptr<BusinessTransactionRecord> record,
                      bool needsRegistration);
  BusinessTransaction(const BusinessTransaction&) = delete;
  BusinessTransaction& operator=(const BusinessTransaction&) = delete;
  // Takes itself off the lists of the backends it keeps records for, then
  // lets go of the data-gatherer ids, the collection state, the exit-call
  // records, the metric containers and the record, in that order.
  ~BusinessTransaction() override;

  static const char* defaultTransactionName() { return kDefaultTransactionName; }

  // Identity. getId is 0 unless the whole parent chain and the id are present.
  std::int64_t getId() const override;
  bool hasBtId() const override;
  const std::string& getName() const;
  // getId() as decimal text, kept until the id changes.
  const std::string& idText() const;
  const std::string& getEntryPointType() const;
  BusinessTransactionKey getKey() const;
  const BusinessTransactionRecord& record() const { return *record_; }

  // 0 not registered, 1 registered, 2 known from the controller's list and
  // not used yet.
  std::int32_t registrationState() const { return registrationState_; }
  void setRegistrationState(std::int32_t state) { registrationState_ = state; }
  // The controller's record (which must carry the id) replaces the held one;
  // in state 1 every metric container registers.
  void markRegistered(std::unique_ptr<BusinessTransactionRecord> record, std::int32_t state);
  bool needsRegistration() const { return needsRegistration_; }

  // Thresholds and classification.
  void setThresholds(const BTRequestThresholds& thresholds);
  void updateThresholdsFromStatistics();
  std::int64_t slowThresholdMs() const { return slowThresholdMs_; }
  std::int64_t verySlowThresholdMs() const { return verySlowThresholdMs_; }
  std::int64_t stallThresholdMs() const { return stallThresholdMs_; }
  ThresholdType slowThresholdType() const { return slowThresholdType_; }
  ThresholdType verySlowThresholdType() const { return verySlowThresholdType_; }
  bool stallThresholdFixed() const { return stallThresholdFixed_; }
  UserExperience classifyResponseTime(std::int64_t ms) const;
  const char* userExperience(std::int64_t ms) const { return userExperienceText(classifyResponseTime(ms)); }

  // Adopts the header's "btid" when this transaction has no id yet. The
  // caller judges, before it refreshes the header, whether the header comes
  // from this application and account.
  void useContinuingTransactionId(const CorrelationHeader& header, bool sameApplicationAndAccount);

  // Statistics and metrics.
  void recordResponseTime(std::int64_t ms);
  // Records one finished request into the container of its upstream key (and,
  // for cross-application or federated requests, into the aggregate one too).
  void recordMetrics(const UpstreamIdentity& upstream, std::int64_t timeTakenMs, std::int64_t errorValue,
                     std::int64_t threadTaskId);
  std::vector<AutomaticSessionTrigger> collectAutomaticSessionTriggers();
  bool checkAutomaticSession(metrics::BTMetrics& metrics, std::string& reason, std::string& summary,
                             std::string& subType);
  // The container of the key; null when there is none.
  metrics::BTMetrics* findMetrics(const metrics::BTMetricsKey& key) const;
  std::size_t metricsCount() const { return metricsByKey_.size(); }
  // Requests and exit calls recorded under the aggregate key because the
  // transaction held its most upstream keys.
  std::uint64_t droppedUpstreamKeys() const { return droppedUpstreamKeys_; }

  // Configuration.
  void setDevMode(const std::vector<std::int64_t>& nodeIds, std::int64_t ownNodeId);
  bool isDevMode() const { return devMode_; }
  // Returns whether occurrence sampling has just been switched off.
  bool setSnapshotPolicy(const com::corvanthine::ee::dto::pb::SnapshotCollectionPolicy& policy);
  void setDataGathererIds(const std::vector<std::int64_t>& ids);
  // The list in force, never changed once set: a walk that holds it keeps it
  // whatever setDataGathererIds() does meanwhile.
  const std::shared_ptr<const std::vector<std::int64_t>>& dataGathererIds() const { return dataGathererIds_; }
  SnapshotCollectionState& snapshotCollectionState() { return *snapshotCollectionState_; }

  // Exit-call records: one all-categories record per (chain, local call, ADD
  // id) seen with a backend and, once the backend has its controller id, one
  // per category used. Only for backends that are not invalid.
  void addExitCall(Backend& backend, std::int32_t category, std::int64_t addId,
                   const std::vector<metrics::MetricPathHop>& chain, bool localCall);
  std::size_t backendCallCount() const { return backendCalls_.size(); }

  // CallingTransaction
  void findBackendCalls(const Backend& backend, ExitCallRecordVisitor& visitor) override;
  void recreateBackendCalls(const Backend& backend) override;
  void removeBackendCalls(const Backend& backend) noexcept override;

  // Process snapshots: fills the report and resets the counters; only when
  // processSnapshotCallCount is above 0.
  void reportProcessSnapshotCalls(ProcessSnapshotBTCalls& out);
  std::int64_t processSnapshotCallCount() const { return processSnapshotCallCount_; }
  std::int64_t processSnapshotTotalTimeMs() const { return processSnapshotTotalTimeMs_; }

  // Nth-occurrence sampling.
  std::int32_t incrementOccurrenceCount() { return ++occurrenceCount_; }
  std::int32_t occurrenceCount() const { return occurrenceCount_; }
  void resetOccurrenceCount() { occurrenceCount_ = 0; }

  // Federated upstream ids, set by the registry before it binds a federated
  // context.
  void setFederatedUpstream(std::int64_t componentId, std::int64_t applicationId, std::int64_t accountId);
  std::int64_t federatedComponentId() const override { return federatedComponentId_; }
  std::int64_t federatedApplicationId() const override { return federatedApplicationId_; }
  std::int64_t federatedAccountId() const { return federatedAccountId_; }

  metrics::MetricRegistry& metricRegistry() const override;
  RegistryServices& registry() const { return *registry_; }
  ResponseTimeStatistics& responseTimeStatistics() { return responseTimeStatistics_; }

  // The metric upload: appends every upstream-key container, then every
  // exit-call record.
  void collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) const;

 private:
  using MetricsMap = std::unordered_multimap<std::size_t, std::unique_ptr<metrics::BTMetrics>>;
  // A key that records into the container of another key with the same
  // metric path; the container is owned by metricsByKey_.
  struct SharingKey {
    metrics::BTMetricsKey key;
    metrics::BTMetrics* metrics;
  };
  using SharingKeyMap = std::unordered_multimap<std::size_t, SharingKey>;
  using BackendCallMap = std::unordered_multimap<const Backend*, std::unique_ptr<metrics::ExitCallMetrics>>;

  metrics::BTMetrics& metricsFor(const UpstreamIdentity& upstream, std::int64_t threadTaskId, bool aggregate);
  void recordInto(metrics::BTMetrics& metrics, std::int64_t timeTakenMs, std::int64_t errorValue);
  void refreshId();
  void addExitCallRecord(Backend& backend, std::int32_t category, std::int64_t addId,
                         const std::vector<metrics::MetricPathHop>& chain, bool localCall);

  std::int32_t registrationState_;
  RegistryServices* registry_;
  // Declared first among the owned parts: the records and containers below
  // read the transaction's id from it until they are gone.
  std::unique_ptr<BusinessTransactionRecord> record_;
  // The record's id, read at every start and stop: kept beside the record
  // (refreshId after each change to it) instead of four messages deep.
  std::int64_t id_ = 0;
  bool hasId_ = false;
  MetricsMap metricsByKey_;
  SharingKeyMap sharingKeys_;  // same hash as metricsByKey_
  // The container of the plain key (no upstream application, chain or thread
  // task: every originating request and every aggregate), found once; owned
  // by metricsByKey_, which keeps its containers for the transaction's life.
  metrics::BTMetrics* plainMetrics_ = nullptr;
  BackendCallMap backendCalls_;
  // The last exit call without a chain whose exact record was there
  // already: the same call again needs no lookup. Forgotten when records
  // are removed.
  struct KnownExitCall {
    const Backend* backend = nullptr;
    std::int32_t category = 0;
    std::int64_t addId = 0;
    bool localCall = false;
  };
  KnownExitCall knownExitCall_;
  ResponseTimeStatistics responseTimeStatistics_;
  std::int64_t slowThresholdMs_ = 0;
  ThresholdType slowThresholdType_ = ThresholdType::NONE;
  std::int64_t verySlowThresholdMs_ = 0;
  ThresholdType verySlowThresholdType_ = ThresholdType::NONE;
  std::int64_t stallThresholdMs_ = 0;
  bool stallThresholdFixed_ = false;
  std::int32_t occurrenceCount_ = 0;
  std::unique_ptr<SnapshotCollectionState> snapshotCollectionState_;
  bool needsRegistration_;
  std::int64_t processSnapshotCallCount_ = 0;
  std::int64_t processSnapshotTotalTimeMs_ = 0;
  std::shared_ptr<const std::vector<std::int64_t>> dataGathererIds_;
  bool devMode_ = false;
  std::int64_t federatedComponentId_ = 0;
  std::int64_t federatedApplicationId_ = 0;
  std::int64_t federatedAccountId_ = 0;
  std::uint64_t droppedUpstreamKeys_ = 0;
  // idText(): the id it was written for, and the text.
  mutable std::int64_t idTextId_ = 0;
  mutable std::string idText_ = "0";
};

}  // namespace agent
}  // namespace zent
