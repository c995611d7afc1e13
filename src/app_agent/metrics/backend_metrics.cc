/*
 * Records each backend call twice: on the backend's own metrics and on an entry for the calling
 * thread-task id under the tier's application summary. Entries are made on first use, stay in the
 * map as long as the container lives, and follow it through registration, reporting and
 * unregistration. The two levels have separate conditions for registering, so one of them can be
 * ready while the other still waits.
 */
#include "app_agent/metrics/backend_metrics.h"

#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"
#include "app_agent/metrics/exit_call_metrics.h"

namespace zent {
namespace agent {
namespace metrics {

namespace {

// The first two formats carry "Component:" themselves, unlike those behind exitCallDestination, so
// one backend reads differently after "BTM|Backends|" than after "|To:" in an exit-call path.
const std::string kBackendUnresolvedFormat = "Component:{[UNRESOLVED][%1%]}";
const std::string kBackendComponentFormat = "Component:%1%";
const std::string kBackendApplicationFormat = "App:%1%";
const std::string kBackendExternalApplicationFormat = "ExApp:%1%";

std::string backendDestination(const BackendInfo& backend) {
  return backend.destination(kBackendUnresolvedFormat, kBackendComponentFormat, kBackendApplicationFormat,
                             kBackendExternalApplicationFormat);
}

}  // namespace

TierExitCallMetrics::TierExitCallMetrics(std::int32_t category, BackendInfo& backend, std::int64_t addId)
    : AppAgentMetrics(backend.metricRegistry()), category_(category), backend_(&backend), addId_(addId) {}

TierExitCallMetrics::~TierExitCallMetrics() { unregisterIfRegistered(); }

bool TierExitCallMetrics::canRegister() {
  // An empty destination would give a path that ends in a bare "|To:", so registration waits for a
  // name.
  return registry().initialConfigUpdateReceived() && backend_->hasBackendId() &&
         !exitCallDestination(*backend_).empty();
}

void TierExitCallMetrics::writePath(std::string& out) const {
  out += "BTM|Application Summary|Component:";
  appendNumber(out, registry().nodeIdentity().componentId);
  // With component 7 and addId 42 the path goes on as "7|Th:42|Exit Call:"; with -1 it is "7|Exit
  // Call:".
  if (addId_ != -1) {
    out += "|Th:";
    appendNumber(out, addId_);
  }
  out += "|Exit Call:";
  out += backend_->effectiveExitType();
  out += "|To:";
  out += exitCallDestination(*backend_);
}

void TierExitCallMetrics::writeNamePrefix(std::string& out) const { appendCategoryNamePrefix(out, category_); }

BackendMetrics::BackendMetrics(std::int32_t category, BackendInfo& backend)
    : AppAgentMetrics(backend.metricRegistry()), category_(category), backend_(&backend) {}

BackendMetrics::~BackendMetrics() {
  unregisterIfRegistered();
  // Entries registered on their own unregister themselves as they go.
}

bool BackendMetrics::canRegister() {
  return backend_->hasBackendId() && backend_->state() != BackendState::INVALID &&
         !backendDestination(*backend_).empty();
}

void BackendMetrics::registerMetrics() {
  AppAgentMetrics::registerMetrics();
  for (auto& entry : tiers_) entry.second->ensureRegistered();
}

void BackendMetrics::unregisterMetrics() {
  AppAgentMetrics::unregisterMetrics();
  for (auto& entry : tiers_) entry.second->unregisterIfRegistered();
}

void BackendMetrics::reportMetrics(MetricDataRequest& request) {
  AppAgentMetrics::reportMetrics(request);
  for (auto& entry : tiers_) entry.second->reportMetrics(request);
}

void BackendMetrics::writePath(std::string& out) const {
  out += "BTM|Backends|";
  out += backendDestination(*backend_);
}

void BackendMetrics::writeNamePrefix(std::string& out) const { appendCategoryNamePrefix(out, category_); }

// The forms without an id pass -1 on, so a call outside any thread task still reaches a tier entry
// and both levels count it.
void BackendMetrics::recordCall(std::int64_t ms) { recordCall(ms, -1); }

void BackendMetrics::recordCalls(std::int64_t ms, std::int64_t count) { recordCalls(ms, count, -1); }

void BackendMetrics::recordErrors(std::int64_t count) { recordErrors(count, -1); }

void BackendMetrics::recordCall(std::int64_t ms, std::int64_t addId) {
  // The class name is needed: a plain recordCall(ms) would pick the override above, which calls
  // this method again without end. The same holds for recordCalls and recordErrors below.
  AppAgentMetrics::recordCall(ms);
  tierMetrics(addId).recordCall(ms);
}

void BackendMetrics::recordCalls(std::int64_t ms, std::int64_t count, std::int64_t addId) {
  AppAgentMetrics::recordCalls(ms, count);
  tierMetrics(addId).recordCalls(ms, count);
}

void BackendMetrics::recordErrors(std::int64_t count, std::int64_t addId) {
  AppAgentMetrics::recordErrors(count);
  tierMetrics(addId).recordErrors(count);
}

void BackendMetrics::ensureRegistered() {
  // The entry has to exist before registration starts, because registerMetrics only walks the
  // entries already in tiers_.
  tierMetrics(-1);
  registerLazily();
}

TierExitCallMetrics& BackendMetrics::tierMetrics(std::int64_t addId) {
  // Saves the hash lookup for the -1 entry; the pointer is null until that entry is first asked
  // for.
  if (addId == -1 && plainTier_ != nullptr) return *plainTier_;
  auto found = tiers_.find(addId);
  if (found == tiers_.end()) {
    // The map holds pointers, so an entry keeps its address when the map grows. plainTier_ and
    // references handed out earlier stay valid for that reason.
    found = tiers_.emplace(addId, std::make_unique<TierExitCallMetrics>(category_, *backend_, addId)).first;
  }
  if (addId == -1) plainTier_ = found->second.get();
  return *found->second;
}

const TierExitCallMetrics* BackendMetrics::findTierMetrics(std::int64_t addId) const {
  // Looks up without creating, so asking about an unused id gives null and leaves tierCount
  // unchanged.
  auto found = tiers_.find(addId);
  return found == tiers_.end() ? nullptr : found->second.get();
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
