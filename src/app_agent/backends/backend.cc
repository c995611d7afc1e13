/*
 * Keeps a backend's record, its state and its call metrics in step. The updates and setComponentId
 * compare first and, on a real change, go through stateChanged, which decides whether metrics are
 * discarded, registered or both. Resets and registrations are passed on to the listed calling
 * transactions, which keep records of their own about this backend. Recorded calls go to the
 * overall metrics and, for a known category, to a set made on first use. The list holds plain
 * pointers, so a transaction must be taken off it before it is destroyed.
 */
#include "app_agent/backends/backend.h"

#include <ostream>
#include <utility>

#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "agent/protobuf_util.h"
#include "app_agent/backends/calling_transaction.h"
#include "app_agent/metrics/backend_metrics.h"
#include "app_agent/metrics/exit_call_metrics.h"

namespace zent {
namespace agent {

namespace {

const std::string kCustomExitType = "CUSTOM";
// Returned by reference from the federated getters, so it has to outlive their calls.
const std::string kEmpty;

// NUM_METRIC_CATEGORIES lies just past the last category and also stands for the overall metrics,
// so it is not a category here. The test guards the index into categoryMetrics_.
bool isCategory(std::int32_t category) {
  return category >= metrics::READ && category < metrics::NUM_METRIC_CATEGORIES;
}

}  // namespace

// CUSTOM with subtype QUEUE gives QUEUE. CUSTOM with an empty subtype, or with CUSTOM again, stays
// CUSTOM, and HTTP with subtype QUEUE stays HTTP.
std::string effectiveExitType(const std::string& exitType, const std::string& exitSubType) {
  if (exitType == kCustomExitType && !exitSubType.empty() && exitSubType != kCustomExitType) return exitSubType;
  return exitType;
}

// A null record is replaced by an empty one, so the getters can read info_ without a test. The
// identifying properties are copied from this first record; replace does not touch them.
Backend::Backend(Logger& logger, metrics::MetricRegistry& registry, std::int32_t id,
                 std::unique_ptr<UnresolvedBackendCallInfo> info, bool overflow)
    : Loggable(logger),
      registry_(&registry),
      id_(id),
      overflow_(overflow),
      info_(info ? std::move(info) : std::make_unique<UnresolvedBackendCallInfo>()) {
  for (const auto& property : info_->resolutioninfo().properties()) {
    identifyingProperties_.set(property.name(), property.value());
  }
  // Made last because the metrics get a reference to this backend, whose record and properties are
  // in place by now.
  metrics_ = std::make_unique<metrics::BackendMetrics>(metrics::NUM_METRIC_CATEGORIES, *this);
}

Backend::~Backend() {
  // The records of the listed transactions read this backend: they go first.
  // The list is taken out first, so a transaction that takes itself off it
  // meanwhile changes nothing under the loop.
  std::forward_list<CallingTransaction*> transactions;
  transactions.swap(transactions_);
  transactionCount_ = 0;
  // Runs while the record and the metrics still exist. A call to removeTransaction from in here
  // finds the member list empty and leaves the count at zero.
  for (CallingTransaction* transaction : transactions) transaction->removeBackendCalls(*this);
  // The metrics unregister themselves; the record goes with the members.
  for (auto& category : categoryMetrics_) category.reset();
  metrics_.reset();
}

// Stricter than backendId, which returns the stored number as it is: a parent with id 0 counts as
// no id.
bool Backend::hasBackendId() const { return info_->has_parent() && info_->parent().id() > 0; }

std::int64_t Backend::backendId() const { return info_->has_parent() ? info_->parent().id() : 0; }

std::int64_t Backend::componentId() const { return info_->applicationcomponentid(); }

std::int64_t Backend::destinationApplicationId() const { return info_->destinationapplicationid(); }

const std::string& Backend::displayName() const { return info_->displayname(); }

void Backend::setDisplayName(const std::string& name) { info_->set_displayname(name); }

const std::string& Backend::exitPointType() const { return info_->resolutioninfo().exitpointtype(); }

const std::string& Backend::exitPointSubtype() const { return info_->resolutioninfo().exitpointsubtype(); }

std::string Backend::effectiveExitType() const {
  // The qualifier is needed: inside the class the member hides the free function of the same name.
  return agent::effectiveExitType(exitPointType(), exitPointSubtype());
}

const std::string& Backend::federatedAccountGuid() const {
  return federatedResolution_ ? federatedResolution_->acctguid() : kEmpty;
}

const std::string& Backend::federatedAppId() const {
  return federatedResolution_ ? federatedResolution_->appid() : kEmpty;
}

std::int64_t Backend::federatedApplicationEntityId() const {
  return federatedResolution_ ? federatedResolution_->federatedapplicationentityid() : 0;
}

// Builds the destination text from the format that fits the state, filling in one id. An empty
// string means that the state gives no destination.
std::string Backend::destination(const std::string& unresolvedFormat, const std::string& componentFormat,
                                 const std::string& applicationFormat, const std::string& federatedFormat) const {
  ZENT_CHECK(logger(), (hasBackendId()), formatLog("Backend %1% has no backend id", id_));
  switch (state_) {
    case BackendState::RESOLVED:
      // The application wins over the component: with application 12 and component 5, the
      // application format is filled with 12. With neither, the case falls to the error below.
      if (destinationApplicationId() > 0) return formatLog(applicationFormat.c_str(), destinationApplicationId());
      if (componentId() > 0) return formatLog(componentFormat.c_str(), componentId());
      break;
    case BackendState::REGISTERED:
      return formatLog(unresolvedFormat.c_str(), backendId());
    case BackendState::FEDERATED:
      return formatLog(federatedFormat.c_str(), federatedApplicationEntityId());
    case BackendState::UNREGISTERED:
    case BackendState::INVALID:
      break;
  }
  ZENT_LOG(logger(), kChannelAgent, LogLevel::ERROR, "Invalid state - backend destination cannot be generated");
  return std::string();
}

// Takes over a new record if it differs in anything but the display name. The name held so far
// survives: a backend called orders stays orders when the same resolution arrives under the name
// db1.
void Backend::update(const UnresolvedBackendCallInfo& info, BackendState state) {
  // Display names are left out of the comparison on both sides: the
  // controller repeats resolutions under its own name, and a name alone must
  // not reset the metrics (and lose the minute's data).
  const bool hadName = info_->has_displayname();
  std::string name = info_->displayname();
  // A copy, because the name must be cleared for the comparison and the caller's record is const.
  auto candidate = std::make_unique<UnresolvedBackendCallInfo>(info);
  candidate->clear_displayname();
  info_->clear_displayname();
  if (state != state_ || !messagesEqual(*candidate, *info_)) {
    // The null leaves a federated resolution that is already held in place.
    replace(std::move(candidate), nullptr, state);
  }
  // Runs on both paths. After a replacement info_ is the new record, which gets the old name; if
  // there was no old name, it stays without one.
  if (hadName) info_->set_displayname(std::move(name));
}

// Also replaces when no resolution is held yet, or when the new one differs from it.
void Backend::update(const UnresolvedBackendCallInfo& info, const FederatedBackendResolution& federatedResolution,
                     BackendState state) {
  const bool hadName = info_->has_displayname();
  std::string name = info_->displayname();
  auto candidate = std::make_unique<UnresolvedBackendCallInfo>(info);
  candidate->clear_displayname();
  info_->clear_displayname();
  // The resolutions are compared only in an unchanged state: the first one
  // arrives with the change to FEDERATED and has nothing to compare with.
  if (state != state_ || !messagesEqual(*candidate, *info_) || !federatedResolution_ ||
      !messagesEqual(federatedResolution, *federatedResolution_)) {
    replace(std::move(candidate), std::make_unique<FederatedBackendResolution>(federatedResolution), state);
  }
  if (hadName) info_->set_displayname(std::move(name));
}

void Backend::setComponentId(std::int64_t componentId, BackendState state) {
  // A repeated resolution must stop here, as going on would discard the metrics: RESOLVED with
  // component 5 twice changes nothing, while component 6 afterwards resets them.
  if (state == state_ && info_->applicationcomponentid() == componentId) {
    return;
  }
  info_->set_applicationcomponentid(componentId);
  state_ = state;
  stateChanged();
}

void Backend::replace(std::unique_ptr<UnresolvedBackendCallInfo> info,
                      std::unique_ptr<FederatedBackendResolution> federatedResolution, BackendState state) {
  info_ = std::move(info);
  // Null means that none was supplied, not that the held one should be removed.
  if (federatedResolution) federatedResolution_ = std::move(federatedResolution);
  ZENT_CHECK(logger(), (hasBackendId()), formatLog("Backend %1% was given a record without backend id", id_));
  // Record and state are both set before stateChanged, because the metrics it creates and
  // registers belong to the new destination.
  state_ = state;
  stateChanged();
}

// Calls recorded while UNREGISTERED stay in the metrics and are registered with them on the change
// to REGISTERED. A change to RESOLVED or FEDERATED discards them first.
void Backend::stateChanged() {
  switch (state_) {
    case BackendState::UNREGISTERED:
    case BackendState::INVALID:
      resetMetrics();
      return;
    case BackendState::RESOLVED:
    case BackendState::FEDERATED:
      // The destination changed: fresh metrics under the new path.
      resetMetrics();
      registerMetrics();
      return;
    case BackendState::REGISTERED:
      // Same path as before: the metrics kept so far are registered.
      registerMetrics();
      return;
  }
}

// Destroys the metrics objects, so a reference from categoryMetrics or a pointer from metricsFor
// must not be kept across a state change. Category sets come back when a call needs them.
void Backend::resetMetrics() {
  for (auto& category : categoryMetrics_) category.reset();
  metrics_ = std::make_unique<metrics::BackendMetrics>(metrics::NUM_METRIC_CATEGORIES, *this);
  // The transactions' records follow the new metrics, so they are recreated after those exist.
  for (CallingTransaction* transaction : transactions_) transaction->recreateBackendCalls(*this);
}

void Backend::registerMetrics() {
  metrics_->ensureRegistered();
  for (auto& category : categoryMetrics_) {
    // Slots of categories without a call so far are null and are skipped.
    if (category) category->ensureRegistered();
  }
  for (CallingTransaction* transaction : transactions_) {
    forEachBackendCall(*transaction, *this, [](metrics::ExitCallMetrics& record) { record.ensureRegistered(); });
  }
}

// Expects a value that isCategory accepts, which recordExitCall tests first. The overall value is
// answered with the overall metrics after the failed check.
metrics::BackendMetrics& Backend::categoryMetrics(std::int32_t category) {
  if (!ZENT_CHECK(logger(), (category != metrics::NUM_METRIC_CATEGORIES),
                  "The overall metrics stand for no category")) {
    return *metrics_;
  }
  auto& slot = categoryMetrics_[static_cast<std::size_t>(category)];
  if (!slot) slot = std::make_unique<metrics::BackendMetrics>(category, *this);
  return *slot;
}

// A failed call counts twice over, as a call and as an error. With a category out of range it is
// still recorded in the overall metrics.
void Backend::recordExitCall(std::int32_t category, std::int64_t timeTakenMs, bool hasError, std::int64_t addId) {
  metrics_->recordCall(timeTakenMs, addId);
  if (hasError) metrics_->recordErrors(1, addId);
  if (!isCategory(category)) return;
  metrics::BackendMetrics& byCategory = categoryMetrics(category);
  byCategory.recordCall(timeTakenMs, addId);
  if (hasError) byCategory.recordErrors(1, addId);
}

bool Backend::hasCategoryMetrics(std::int32_t category) const {
  // The overall metrics exist from construction on.
  if (category == metrics::NUM_METRIC_CATEGORIES) return true;
  return isCategory(category) && categoryMetrics_[static_cast<std::size_t>(category)] != nullptr;
}

// Null means an unknown category or one without a call yet; unlike categoryMetrics, asking creates
// nothing.
metrics::BackendMetrics* Backend::metricsFor(std::int32_t category) const {
  if (category == metrics::NUM_METRIC_CATEGORIES) return metrics_.get();
  return isCategory(category) ? categoryMetrics_[static_cast<std::size_t>(category)].get() : nullptr;
}

// Does not look for duplicates: a transaction added twice is listed and counted twice. The count
// is kept by hand because std::forward_list has no size().
void Backend::addTransaction(CallingTransaction& transaction) {
  transactions_.push_front(&transaction);
  ++transactionCount_;
}

void Backend::removeTransaction(CallingTransaction& transaction) {
  auto before = transactions_.before_begin();
  // A singly linked list can erase only after a given position, so before trails one element
  // behind it.
  for (auto it = transactions_.begin(); it != transactions_.end(); before = it++) {
    if (*it == &transaction) {
      transactions_.erase_after(before);
      --transactionCount_;
      // Stops at the first match. A transaction that is not listed changes neither the list nor
      // the count.
      return;
    }
  }
}

std::ostream& operator<<(std::ostream& out, const DroppedBackend& backend) {
  return out << "DroppedBackend{Display Name= " << outsideText(backend.displayName) << ", count=" << backend.count
             << ", identifyingProperties=" << backend.identifyingProperties
             << ", exitType=" << outsideText(backend.exitType) << ", exitSubType=" << outsideText(backend.exitSubType)
             << '}';
}

}  // namespace agent
}  // namespace zent
