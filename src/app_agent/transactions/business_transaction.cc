/*
 * Classifies finished requests of one named transaction as normal, slow, very slow or stalled, and
 * counts them in metric containers chosen by where each request came from. Thresholds arrive in
 * setThresholds or are recomputed from sampled response times, and recordMetrics reads the values
 * in force when it runs. Containers are created on first use and register themselves once the
 * transaction is in state 1, whichever of the two comes first. Exit calls follow a similar path
 * into records grouped by backend, and the backend and the transaction must drop each other before
 * either side's records go. Both stores limit how many outside-supplied chains get entries of
 * their own and fold the rest into an aggregate.
 */
#include "app_agent/transactions/business_transaction.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "DtoBase.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "agent/protobuf_util.h"
#include "app_agent/backends/backend.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "app_agent/metrics/metric_category.h"
#include "app_agent/snapshots/snapshot_collection_state.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

namespace dtopb = com::corvanthine::ee::dto::pb;

// A const at namespace scope would be private to this source file; the extern declaration in the
// header gives it external linkage, so that header has to stay included above.
const char kDefaultTransactionName[] = "_ZENTROVALIS_DEFAULT_TX_";

namespace {

// Lives as long as the program, so code that picks between this and a caller's chain can bind a
// reference instead of copying a vector.
const std::vector<metrics::MetricPathHop> kEmptyChain;

// The result depends on the order of the calls, so writers and readers of a map must mix the same
// fields in the same sequence.
void hashInto(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// The bucket of a metric container: its upstream key's fields.
std::size_t upstreamHash(std::int64_t appId, bool correlated, bool crossApp, bool federated,
                         const std::vector<metrics::MetricPathHop>& chain, std::int64_t threadTaskId) {
  std::hash<std::string> hashText;
  std::hash<std::int64_t> hashNumber;
  std::size_t seed = hashNumber(appId);
  // Each flag has its own bit: correlated and federated without crossApp gives 1 | 4 = 5, so no
  // two combinations mix in the same number.
  hashInto(seed, (correlated ? 1u : 0u) | (crossApp ? 2u : 0u) | (federated ? 4u : 0u));
  hashInto(seed, hashNumber(threadTaskId));
  for (const metrics::MetricPathHop& hop : chain) {
    hashInto(seed, hashText(hop.component));
    hashInto(seed, hashText(hop.destination));
    hashInto(seed, hashText(hop.exitType));
    for (std::int64_t id : hop.threadTaskIds) hashInto(seed, hashNumber(id));
  }
  return seed;
}

// Different keys can have equal hashes, so each hash match is confirmed here field by field. The
// chain comes last because it is the costliest comparison and the numbers and flags usually settle
// the answer.
bool sameKey(const metrics::BTMetricsKey& key, std::int64_t appId, bool correlated, bool crossApp, bool federated,
             const std::vector<metrics::MetricPathHop>& chain, std::int64_t threadTaskId) {
  return key.appId == appId && key.continuing == correlated && key.crossApp == crossApp &&
         key.federatedApp == federated && key.addId == threadTaskId && key.exitChain == chain;
}

// The threshold's type from the controller's evaluation type.
ThresholdType thresholdType(const std::string& evaluationType) {
  if (evaluationType == "STANDARD_DEVIATION") return ThresholdType::STANDARD_DEVIATION;
  if (evaluationType == "PERCENTAGE_DEVIATION") return ThresholdType::PERCENTAGE_DEVIATION;
  if (evaluationType == "STATIC") return ThresholdType::STATIC;
  return ThresholdType::NONE;
}

// The stored id, or null unless the whole parent chain is present.
const dtopb::APersistentObject* persistentObject(const BusinessTransactionRecord& record) {
  if (!record.has_parent()) return nullptr;
  const auto& bt = record.parent();
  if (!bt.has_parent()) return nullptr;
  const auto& app = bt.parent();
  if (!app.has_parent()) return nullptr;
  const auto& config = app.parent();
  if (!config.has_parent()) return nullptr;
  return &config.parent();
}

// The empty id list every transaction starts with, shared.
const std::shared_ptr<const std::vector<std::int64_t>>& noDataGathererIds() {
  static const auto none = std::make_shared<const std::vector<std::int64_t>>();
  return none;
}

}  // namespace

// The default branch also covers a number cast to the enum that matches none of its values, so the
// result is never null.
const char* userExperienceText(UserExperience experience) {
  switch (experience) {
    case UserExperience::SLOW:
      return "SLOW";
    case UserExperience::VERY_SLOW:
      return "VERY_SLOW";
    case UserExperience::STALL:
      return "STALL";
    case UserExperience::NORMAL:
    default:
      return "NORMAL";
  }
}

// The name is cut here, so lookups with the full and the shortened name meet at the same key. Two
// long names that are equal after the cut and share an entry-point type are therefore one
// transaction.
BusinessTransactionKey::BusinessTransactionKey(const std::string& transactionName, std::string type)
    : name(cutTransactionName(transactionName)), entryPointType(std::move(type)) {}

// Covers the same two fields as operator==, which an unordered map needs: equal keys must hash
// equally.
std::size_t BusinessTransactionKeyHash::operator()(const BusinessTransactionKey& key) const {
  std::hash<std::string> hashText;
  std::size_t seed = hashText(key.name);
  hashInto(seed, hashText(key.entryPointType));
  return seed;
}

// A null record is replaced by an empty one, so the other methods can dereference record_ without
// a check. Such a transaction starts with id 0 and hasBtId() false.
BusinessTransaction::BusinessTransaction(RegistryServices& registry, std::unique_ptr<BusinessTransactionRecord> record,
                                         bool needsRegistration)
    : Loggable(registry.logger()),
      registrationState_(0),
      registry_(&registry),
      record_(record ? std::move(record) : std::make_unique<BusinessTransactionRecord>()),
      responseTimeStatistics_(registry.logger()),
      snapshotCollectionState_(std::make_unique<SnapshotCollectionState>(registry.logger())),
      needsRegistration_(needsRegistration),
      dataGathererIds_(noDataGathererIds()) {
  refreshId();
}

BusinessTransaction::~BusinessTransaction() {
  // Each backend lists this transaction once, with its first record there.
  const Backend* previous = nullptr;
  for (auto it = backendCalls_.begin(); it != backendCalls_.end(); ++it) {
    if (it->first == previous) continue;  // the records of one backend are adjacent
    previous = it->first;
    // The map stores pointers to const, but its entries are inserted from the non-const Backend&
    // that addExitCall receives, so casting the const away is valid.
    const_cast<Backend*>(it->first)->removeTransaction(*this);
  }
  dataGathererIds_.reset();
  snapshotCollectionState_.reset();
  backendCalls_.clear();
  knownExitCall_ = KnownExitCall();
  // The plain pointer and the sharing keys point into containers owned by metricsByKey_, so they
  // are dropped before their owners.
  plainMetrics_ = nullptr;
  sharingKeys_.clear();
  metricsByKey_.clear();
}

// Has to run after each change to record_, because getId and hasBtId read only the cached pair.
// The flag is kept apart from the number: an id that is present but 0 still counts as an id.
void BusinessTransaction::refreshId() {
  const auto* object = persistentObject(*record_);
  hasId_ = object && object->has_id();
  id_ = hasId_ ? object->id() : 0;
}

std::int64_t BusinessTransaction::getId() const { return id_; }

bool BusinessTransaction::hasBtId() const { return hasId_; }

const std::string& BusinessTransaction::getName() const { return record_->internalname(); }

// The text is rebuilt only when the id differs from the one it was written for. The initial pair,
// 0 and "0", is already consistent, so a transaction without an id needs no conversion.
const std::string& BusinessTransaction::idText() const {
  const std::int64_t id = getId();
  if (id != idTextId_) {
    idText_ = std::to_string(id);
    idTextId_ = id;
  }
  return idText_;
}

const std::string& BusinessTransaction::getEntryPointType() const { return record_->entrypointtype(); }

// Built afresh from the record on each call, so the key follows the record when markRegistered
// replaces it.
BusinessTransactionKey BusinessTransaction::getKey() const {
  return BusinessTransactionKey(getName(), getEntryPointType());
}

metrics::MetricRegistry& BusinessTransaction::metricRegistry() const { return registry_->metricRegistry(); }

// A null record keeps the present one and its id and changes only the state. A new record frees
// the old one, which ends references obtained earlier from getName(), getEntryPointType() or
// record().
void BusinessTransaction::markRegistered(std::unique_ptr<BusinessTransactionRecord> record, std::int32_t state) {
  if (record) {
    record_ = std::move(record);
    refreshId();
  }
  ZENT_CHECK(logger(), (hasBtId()), "registered business transaction " + outsideText(getName()) + " has no id");
  registrationState_ = state;
  if (state == 1) {
    // Reaches the containers that exist now; those created later are registered by metricsFor,
    // which checks the state itself.
    for (auto& entry : metricsByKey_) entry.second->ensureRegistered();
  }
}

// Stores the configured limits and tells the statistics how to derive the others. A static limit
// is in force at once; a value stored for another type stands only until
// updateThresholdsFromStatistics overwrites it.
void BusinessTransaction::setThresholds(const BTRequestThresholds& thresholds) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "BT %1% will use thresholds %2%", outsideText(getName()),
           renderMessageSingleLine(thresholds));

  if (thresholds.has_startingnodeslowthreshold()) {
    const auto& t = thresholds.startingnodeslowthreshold();
    slowThresholdMs_ = static_cast<std::int64_t>(t.staticthresholdinmillis());
    slowThresholdType_ = thresholdType(t.evaluationtype());
    if (slowThresholdType_ == ThresholdType::STANDARD_DEVIATION) {
      responseTimeStatistics_.setSlowSdMultiplier(static_cast<std::int32_t>(t.standarddeviationthreshold()));
      // The deviation multiplier and the percentage exclude each other: setting one zeroes the
      // other, so a change of type leaves no old rule behind.
      responseTimeStatistics_.setSlowPercentage(0);
    } else if (slowThresholdType_ == ThresholdType::PERCENTAGE_DEVIATION) {
      responseTimeStatistics_.setSlowPercentage(t.percentagethreshold());
      responseTimeStatistics_.setSlowSdMultiplier(0);
    }
  } else {
    // Only the type is reset. The old limit in milliseconds keeps classifying requests until the
    // next update from the statistics.
    slowThresholdType_ = ThresholdType::NONE;
  }

  if (thresholds.has_startingnodeextremelyslowthreshold()) {
    const auto& t = thresholds.startingnodeextremelyslowthreshold();
    verySlowThresholdMs_ = static_cast<std::int64_t>(t.staticthresholdinmillis());
    verySlowThresholdType_ = thresholdType(t.evaluationtype());
    if (verySlowThresholdType_ == ThresholdType::STANDARD_DEVIATION) {
      responseTimeStatistics_.setVerySlowSdMultiplier(static_cast<std::int32_t>(t.standarddeviationthreshold()));
      responseTimeStatistics_.setVerySlowPercentage(0);
    } else if (verySlowThresholdType_ == ThresholdType::PERCENTAGE_DEVIATION) {
      responseTimeStatistics_.setVerySlowPercentage(t.percentagethreshold());
      responseTimeStatistics_.setVerySlowSdMultiplier(0);
    }
  } else {
    verySlowThresholdType_ = ThresholdType::NONE;
  }

  if (thresholds.has_stallconfig()) {
    const auto& stall = thresholds.stallconfig();
    if (!stall.absolute()) {
      responseTimeStatistics_.setStallMultiplier(stall.btslaviolationmultiplier());
      stallThresholdFixed_ = false;
    } else if (stall.absolutetimeinsecs() != 0) {
      // The absolute time itself is not used: the default multiplier stands.
      responseTimeStatistics_.setStallMultiplier(300);
      stallThresholdFixed_ = false;
    } else {
      // An absolute time of zero pins the stall limit at 0, which classifyResponseTime takes as no
      // stall limit. The fixed flag keeps later statistics from replacing it.
      stallThresholdMs_ = 0;
      stallThresholdFixed_ = true;
      responseTimeStatistics_.setStallMultiplier(stall.btslaviolationmultiplier());
    }
  } else {
    stallThresholdFixed_ = false;
  }

  if (thresholds.has_percentileconfig()) {
    for (auto& entry : metricsByKey_) entry.second->parsePercentileConfiguration(thresholds.percentileconfig());
  }
}

// Computes all three limits in one go, then skips those that the configuration fixed. With a
// static slow limit of 500 and a computed pair of 300 and 900, slow stays 500 and very slow
// becomes 900.
void BusinessTransaction::updateThresholdsFromStatistics() {
  std::int64_t slow = 0;
  std::int64_t verySlow = 0;
  std::int64_t stall = 0;
  responseTimeStatistics_.computeThresholds(slow, verySlow, stall);
  if (slowThresholdType_ != ThresholdType::STATIC) slowThresholdMs_ = slow;
  if (verySlowThresholdType_ != ThresholdType::STATIC) verySlowThresholdMs_ = verySlow;
  if (!stallThresholdFixed_) stallThresholdMs_ = stall;
}

// Limits are inclusive on the faster side. With 100, 200 and 500 for slow, very slow and stall:
// 100 is NORMAL, 101 and 200 are SLOW, 201 and 500 are VERY_SLOW, 501 is STALL. If either of the
// first two limits is 0, each request is NORMAL, whatever the stall limit says.
UserExperience BusinessTransaction::classifyResponseTime(std::int64_t ms) const {
  if (slowThresholdMs_ == 0 || verySlowThresholdMs_ == 0 || ms <= slowThresholdMs_) return UserExperience::NORMAL;
  if (ms <= verySlowThresholdMs_) return UserExperience::SLOW;
  if (stallThresholdMs_ != 0 && ms > stallThresholdMs_) return UserExperience::STALL;
  return UserExperience::VERY_SLOW;
}

// The upstream id is taken only if it can mean the same transaction here: same application and
// account, not cross-application, and no id held yet. Once adopted, hasBtId() is true, so a later
// header cannot replace it.
void BusinessTransaction::useContinuingTransactionId(const CorrelationHeader& header, bool sameApplicationAndAccount) {
  if (header.isEmpty() || header.isNoTxDetect() || !sameApplicationAndAccount || header.isCrossApp() || hasBtId()) {
    return;
  }
  const std::int64_t id = header.getBtId();
  if (id <= 0) return;

  // The mutable_ calls create whichever parents are missing, down to the same fourth level that
  // persistentObject reads.
  record_->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
  refreshId();
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Using id %1% for continuing transaction %2%", id,
           outsideText(getName()));
  // The id and this flag are set before the registry is called, so it is handed a transaction
  // whose state is already complete.
  needsRegistration_ = false;
  registry_->promotePendingTransaction(*this);
}

// Each response time feeds the statistics, but the two process-snapshot counters grow only while
// such a snapshot runs. They keep their values until reportProcessSnapshotCalls reads and clears
// them.
void BusinessTransaction::recordResponseTime(std::int64_t ms) {
  responseTimeStatistics_.addSample(ms);
  if (registry_->snapshotManager().processSnapshotInProgress_) {
    ++processSnapshotCallCount_;
    processSnapshotTotalTimeMs_ += ms;
  }
}

// Finds or creates the container for an upstream key. The cached plain container is tried first,
// then the containers' own keys, then the keys that share a container. With aggregate set, the
// upstream fields are replaced by -1, false and the empty chain, while the thread task id is kept,
// so aggregates stay separate per task.
metrics::BTMetrics& BusinessTransaction::metricsFor(const UpstreamIdentity& upstream, std::int64_t threadTaskId,
                                                    bool aggregate) {
  const std::int64_t appId = aggregate ? -1 : upstream.appId;
  const bool correlated = aggregate ? false : upstream.correlated;
  const bool crossApp = aggregate ? false : upstream.crossApp;
  const bool federated = aggregate ? false : upstream.federated;
  const auto& chain = aggregate ? kEmptyChain : upstream.chain;
  const bool plain = appId == -1 && !correlated && !crossApp && !federated && chain.empty() &&
                     threadTaskId == -1;
  // Saves hashing and both lookups for requests without an upstream. The pointer is filled by the
  // first lookup that finds the key, not by the call that creates the container.
  if (plain && plainMetrics_ != nullptr) return *plainMetrics_;

  // Hashes the reduced values, so an aggregate lookup lands in the same bucket as a request that
  // has no upstream and the same thread task id.
  const std::size_t hash = upstreamHash(appId, correlated, crossApp, federated, chain, threadTaskId);
  const auto range = metricsByKey_.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it) {
    if (sameKey(it->second->key(), appId, correlated, crossApp, federated, chain, threadTaskId)) {
      if (plain) plainMetrics_ = it->second.get();
      return *it->second;
    }
  }
  const auto shared = sharingKeys_.equal_range(hash);
  for (auto it = shared.first; it != shared.second; ++it) {
    if (sameKey(it->second.key, appId, correlated, crossApp, federated, chain, threadTaskId)) {
      if (plain) plainMetrics_ = it->second.metrics;
      return *it->second.metrics;
    }
  }
  // Sharing keys count towards the limit too, since each of them also holds a chain from outside.
  // Aggregate keys skip this test, so the call below goes exactly one level deep and always gets a
  // container.
  if (!aggregate && metricsByKey_.size() + sharingKeys_.size() >= kMaxUpstreamKeysPerTransaction) {
    ++droppedUpstreamKeys_;
    return metricsFor(upstream, threadTaskId, true);
  }

  metrics::BTMetricsKey key;
  key.appId = appId;
  key.continuing = correlated;
  key.crossApp = crossApp;
  key.federatedApp = federated;
  key.exitChain = chain;
  key.addId = threadTaskId;
  auto created = std::make_unique<metrics::BTMetrics>(*this, key);
  // The metric registry takes each name once: a key whose container would
  // write the metric path of one held already (a continuing request without
  // an exit chain writes the transaction's own) records into that one. Paths
  // are compared once per new key.
  std::string path;
  // The path is written by the container itself, so one has to be built before it is known whether
  // it will be kept. If a held container has the same path, the new one is destroyed on return
  // without being registered here.
  created->writePath(path);
  std::string heldPath;
  for (const auto& entry : metricsByKey_) {
    heldPath.clear();
    entry.second->writePath(heldPath);
    if (heldPath == path) {
      sharingKeys_.emplace(hash, SharingKey{std::move(key), entry.second.get()});
      return *entry.second;
    }
  }
  // The reference is to the heap object, so it stays valid when the unique_ptr moves into the map
  // and when the map rehashes later.
  metrics::BTMetrics& result = *created;
  metricsByKey_.emplace(hash, std::move(created));
  if (registrationState_ == 1) result.ensureRegistered();
  return result;
}

void BusinessTransaction::recordInto(metrics::BTMetrics& metrics, std::int64_t timeTakenMs, std::int64_t errorValue) {
  metrics.recordCall(timeTakenMs);
  metrics.recordRequestClass(static_cast<std::int32_t>(classifyResponseTime(timeTakenMs)));
  // Counts failed requests, not errors: an errorValue of 5 adds 1, just as a value of 1 does.
  if (errorValue != 0) metrics.recordErrors(1);
}

// A cross-application request from application 7 is counted under its own key and again under the
// aggregate key with application -1, so the aggregate covers it as well.
void BusinessTransaction::recordMetrics(const UpstreamIdentity& upstream, std::int64_t timeTakenMs,
                                        std::int64_t errorValue, std::int64_t threadTaskId) {
  metrics::BTMetrics& own = metricsFor(upstream, threadTaskId, false);
  recordInto(own, timeTakenMs, errorValue);
  if (upstream.crossApp || upstream.federated) {
    metrics::BTMetrics& plain = metricsFor(upstream, threadTaskId, true);
    // A request that already fell back to the aggregate key counts there once.
    if (&plain != &own) recordInto(plain, timeTakenMs, errorValue);
  }
}

// Searches the same two maps in the same order as metricsFor but never creates anything. The hash
// must take the fields exactly as metricsFor does, or existing containers would not be found.
metrics::BTMetrics* BusinessTransaction::findMetrics(const metrics::BTMetricsKey& key) const {
  const std::size_t hash =
      upstreamHash(key.appId, key.continuing, key.crossApp, key.federatedApp, key.exitChain, key.addId);
  const auto range = metricsByKey_.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second->key() == key) return it->second.get();
  }
  const auto shared = sharingKeys_.equal_range(hash);
  for (auto it = shared.first; it != shared.second; ++it) {
    if (it->second.key == key) return it->second.metrics;
  }
  return nullptr;
}

// Checks each container by itself, so one busy upstream can trigger a session even if the others
// are quiet. Sharing keys are left out because their containers are already in metricsByKey_. The
// trigger is new for each round, so a check that fails leaves no text in the result.
std::vector<AutomaticSessionTrigger> BusinessTransaction::collectAutomaticSessionTriggers() {
  std::vector<AutomaticSessionTrigger> triggers;
  for (auto& entry : metricsByKey_) {
    AutomaticSessionTrigger trigger;
    if (checkAutomaticSession(*entry.second, trigger.reason, trigger.summary, trigger.subType)) {
      triggers.push_back(std::move(trigger));
    }
  }
  return triggers;
}

// The load check comes first because percentages of very few calls say little. The output strings
// are written only when the result is true, and the container's counters are only read.
bool BusinessTransaction::checkAutomaticSession(metrics::BTMetrics& metrics, std::string& reason,
                                                std::string& summary, std::string& subType) {
  SnapshotManager& manager = registry_->snapshotManager();
  if (metrics.callCount() < manager.minLoadPerMinute()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Skip automatic debug session for %1% as load was under minimum limit", outsideText(getName()));
    return false;
  }
  if (!snapshotCollectionState_->mayStartAutomaticSession()) return false;

  const double slowLimit = static_cast<double>(snapshotCollectionState_->policy().slowVolumePercentage());
  const double errorLimit = static_cast<double>(snapshotCollectionState_->policy().errorVolumePercentage());
  const double slow = metrics.slowPercentage();
  const double errors = metrics.errorPercentage();

  // The doubled percent sign prints a literal one, so "%2%%%" is the second argument followed by a
  // percent sign.
  static const char kReason[] = "%1% as %2%%% (>%3%%%) of transactions in the last minute %4%";
  static const std::string kSummaryPrefix = "Starting diagnostic session for Business Transaction ";
  bool triggered = false;
  // The limit itself does not trigger: at a limit of 10, 10 percent passes and 10.5 percent starts
  // a session.
  if (slow > slowLimit) {
    reason = formatLog(kReason, getName(), slow, slowLimit, "were slow");
    summary = kSummaryPrefix + reason;
    subType = "SLOW_DIAGNOSTIC_SESSION";
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "%1%%2%", kSummaryPrefix,
             formatLog(kReason, outsideText(getName()), slow, slowLimit, "were slow"));
    triggered = true;
  }
  // Tested even after a slow trigger. If both limits are exceeded, the error texts and sub-type
  // replace the slow ones: two log lines, but one session, reported as an error session.
  if (errors > errorLimit) {
    reason = formatLog(kReason, getName(), errors, errorLimit, "had errors");
    summary = kSummaryPrefix + reason;
    subType = "ERROR_DIAGNOSTIC_SESSION";
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "%1%%2%", kSummaryPrefix,
             formatLog(kReason, outsideText(getName()), errors, errorLimit, "had errors"));
    triggered = true;
  }
  if (!triggered) return false;
  // Reached only after a trigger, so failed checks do not prolong the quiet time. The collection
  // state belongs to the transaction, so the restart also counts for its other containers.
  snapshotCollectionState_->restartQuietTime(manager.automaticSessionQuietMinutes());
  return true;
}

void BusinessTransaction::setDevMode(const std::vector<std::int64_t>& nodeIds, std::int64_t ownNodeId) {
  // Dev mode is on exactly when this node's id is in the list; an empty list turns it off.
  const bool newValue = std::find(nodeIds.begin(), nodeIds.end(), ownNodeId) != nodeIds.end();
  if (newValue == devMode_) return;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Dev mode for btID %1% changed from %2% to %3%", getId(),
           devMode_, newValue);
  devMode_ = newValue;
}

bool BusinessTransaction::setSnapshotPolicy(const dtopb::SnapshotCollectionPolicy& policy) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "BT %1% will now use snapshot policy: %2%", outsideText(getName()),
           renderMessageSingleLine(policy));
  // Must be worked out before set() overwrites the old policy. It is true only for a change from
  // on to off; a policy that was off already gives false.
  const bool switchedOff =
      !policy.occurancesnapshotcollectionenabled() && snapshotCollectionState_->policy().occurrenceSamplingEnabled();
  snapshotCollectionState_->policy().set(policy);
  return switchedOff;
}

// Installs a new vector instead of editing the current one, so a holder of the old pointer can
// finish its walk over unchanged ids.
void BusinessTransaction::setDataGathererIds(const std::vector<std::int64_t>& ids) {
  dataGathererIds_ = ids.empty() ? noDataGathererIds() : std::make_shared<const std::vector<std::int64_t>>(ids);
}

// Limits the records that chains from outside can create. Calls without a chain pass whatever the
// count is, so the fallback to the empty chain always has somewhere to go.
void BusinessTransaction::addExitCall(Backend& backend, std::int32_t category, std::int64_t addId,
                                      const std::vector<metrics::MetricPathHop>& chain, bool localCall) {
  if (backend.state() == BackendState::INVALID) return;
  if (!chain.empty() && backendCalls_.size() >= kMaxUpstreamKeysPerTransaction) {
    // Once the transaction holds its most records, only a chain already on
    // file with this backend keeps records of its own.
    bool known = false;
    const auto range = backendCalls_.equal_range(&backend);
    for (auto it = range.first; it != range.second && !known; ++it) {
      const auto& record = *it->second;
      // The category is left out of the comparison on purpose: a chain on file may still gain a
      // record for a new category after the limit is reached.
      known = record.includeChain() == localCall && record.addId() == addId && record.exitChain() == chain;
    }
    if (!known) {
      ++droppedUpstreamKeys_;
      addExitCallRecord(backend, category, addId, kEmptyChain, localCall);
      return;
    }
  }
  addExitCallRecord(backend, category, addId, chain, localCall);
}

// Suppose a call of one category comes before the backend has its id: only the all-categories
// record is made. The same call after the id is known adds the category's record, the next one
// finds it and is remembered, and later repeats return at the first test.
void BusinessTransaction::addExitCallRecord(Backend& backend, std::int32_t category, std::int64_t addId,
                                            const std::vector<metrics::MetricPathHop>& chain, bool localCall) {
  // KnownExitCall has no field for the chain, so only calls without one may use it or fill it.
  const bool knowable = chain.empty();
  if (knowable && knownExitCall_.backend == &backend && knownExitCall_.category == category &&
      knownExitCall_.addId == addId && knownExitCall_.localCall == localCall) {
    return;
  }
  const auto range = backendCalls_.equal_range(&backend);
  // Taken before the inserts below, which can rehash the map and invalidate the iterators in
  // range.
  const bool firstForBackend = range.first == range.second;
  bool hasAllCategories = false;
  for (auto it = range.first; it != range.second; ++it) {
    const auto& record = *it->second;
    if (record.exitChain() != chain || record.includeChain() != localCall || record.addId() != addId) continue;
    if (record.category() == category) {
      // Remembered only when the exact record exists. A call still waiting for its category record
      // must keep coming through here, or that record would never be made.
      if (knowable) knownExitCall_ = KnownExitCall{&backend, category, addId, localCall};
      return;
    }
    if (record.category() == metrics::NUM_METRIC_CATEGORIES) hasAllCategories = true;
  }

  if (!hasAllCategories) {
    backendCalls_.emplace(&backend, std::make_unique<metrics::ExitCallMetrics>(metrics::NUM_METRIC_CATEGORIES, backend,
                                                                               *this, chain, localCall, addId));
  }
  // Runs once for each stay of the backend in the map, which matches the single removeTransaction
  // call in the destructor.
  if (firstForBackend) {
    backend.addTransaction(*this);
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Business transaction %2% has exit call to backend %1%",
             outsideText(backend.displayName()), outsideText(getName()));
  }
  // A request for all categories was already met by the block above. Without a backend id the
  // category record is skipped for now, and a later call makes it.
  if (category != metrics::NUM_METRIC_CATEGORIES && backend.hasBackendId()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Adding custom exit call metric of type '%1%' to exit call %2% for business transaction %3%",
             metrics::exitCallCategoryName(category), outsideText(backend.displayName()), outsideText(getName()));
    backendCalls_.emplace(&backend, std::make_unique<metrics::ExitCallMetrics>(category, backend, *this, chain,
                                                                               localCall, addId));
  }
}

// The visitor must not add or remove exit-call records of this transaction, because either can
// invalidate the iterators of this loop.
void BusinessTransaction::findBackendCalls(const Backend& backend, ExitCallRecordVisitor& visitor) {
  const auto range = backendCalls_.equal_range(&backend);
  for (auto it = range.first; it != range.second; ++it) visitor.visit(*it->second);
}

// Rebuilds each record with the same category, chain, local-call flag and ADD id. The set of
// records does not change, so knownExitCall_ remains correct and is not reset.
void BusinessTransaction::recreateBackendCalls(const Backend& backend) {
  const auto iter = backendCalls_.equal_range(&backend);
  if (!ZENT_CHECK(logger(), (iter.first != iter.second), "no exit-call record for the backend")) return;
  Backend& target = const_cast<Backend&>(backend);
  for (auto it = iter.first; it != iter.second; ++it) {
    const auto& old = *it->second;
    // The new record is complete before the assignment destroys the old one, so the chain borrowed
    // from the old record is still alive while the constructor reads it.
    it->second = std::make_unique<metrics::ExitCallMetrics>(old.category(), target, *this, old.exitChain(),
                                                            old.includeChain(), old.addId());
  }
}

void BusinessTransaction::removeBackendCalls(const Backend& backend) noexcept {
  // Without this reset, a repeat of the remembered call would return early and its record would
  // never be created again. After the erase, the next call counts as the first for this backend
  // and lists the transaction there again.
  knownExitCall_ = KnownExitCall();
  backendCalls_.erase(&backend);
}

void BusinessTransaction::reportProcessSnapshotCalls(ProcessSnapshotBTCalls& out) {
  // Leaves the report untouched when nothing was counted, and also keeps the average below from
  // dividing by zero.
  if (processSnapshotCallCount_ <= 0) return;
  out.set_btid(getId());
  out.set_count(processSnapshotCallCount_);
  out.set_totaltime(processSnapshotTotalTimeMs_);
  // Integer division drops the fraction: 3 calls taking 100 ms in total report an average of 33.
  out.set_avgresptime(processSnapshotTotalTimeMs_ / processSnapshotCallCount_);
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
           "business transaction %1% was called %2% times (total time=%3%ms) during process snapshot",
           outsideText(getName()),
           processSnapshotCallCount_, processSnapshotTotalTimeMs_);
  // Cleared only after the report and the log line have read them, so the next process snapshot
  // counts from zero.
  processSnapshotCallCount_ = 0;
  processSnapshotTotalTimeMs_ = 0;
}

void BusinessTransaction::setFederatedUpstream(std::int64_t componentId, std::int64_t applicationId,
                                               std::int64_t accountId) {
  federatedComponentId_ = componentId;
  federatedApplicationId_ = applicationId;
  federatedAccountId_ = accountId;
}

}  // namespace agent
}  // namespace zent
