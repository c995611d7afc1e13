/*
 * Routes each reported class by its state: one found in the cache has its numbers recorded, while
 * a new one is requested from the registry and parked in pending_. The registry's answer, arriving
 * through onRegistration, moves a succeeded class into the cache and forgets a failed one. Numbers
 * reported before a class is cached are dropped, not saved up. The list holds the order of use and
 * cacheIndex_ holds iterators into it, so both must change together.
 */
#include "app_agent/diagnostics/instance_tracker.h"

#include "agent/agent_state.h"
#include "agent/log.h"
#include "app_agent/diagnostics/diagnostic_data.h"
#include "app_agent/metrics/diagnostic_metric.h"

namespace zent {
namespace agent {

InstanceTracker::InstanceTracker(AgentState& state, DiagnosticRegistry& registry)
    : Loggable(state.logger()),
      registry_(registry),
      enabled_(state.nodePropertiesManager().registerProperty(kEnableInstanceMonitoring)) {
  registry_.setTrackedObjectRegistrationListener(this);
}

// The registry keeps a bare pointer to this tracker, which would dangle if it were not cleared
// here.
InstanceTracker::~InstanceTracker() { registry_.setTrackedObjectRegistrationListener(nullptr); }

void InstanceTracker::addInstanceData(const std::vector<InstanceRecord>& records) {
  if (!isEnabled()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Instance tracking reported, but instance tracking is not enabled!");
    return;
  }
  for (const auto& record : records) recordClass(record);
}

void InstanceTracker::recordClass(const InstanceRecord& record) {
  const auto cached = cacheIndex_.find(record.name);
  if (cached != cacheIndex_.end()) {
    // splice relinks the node at the back without copying it, so the iterator stored in
    // cacheIndex_ stays valid and back() is the class just found.
    cache_.splice(cache_.end(), cache_, cached->second);
    DiagnosticData& item = *cache_.back();
    // Being cached does not settle the outcome: a later configuration can still exclude the item,
    // so its state is read on every report.
    if (item.blacklisted() || item.blacklistLimited() || item.agentLimited()) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Instance tracking diagnostic registration failed for %1%",
               item.key());
    } else if (item.isRegistered()) {
      auto* metrics = dynamic_cast<metrics::TrackedObjectMetrics*>(&item.metrics());
      if (ZENT_CHECK(logger(), (metrics != nullptr), "Tracked class without tracked-object metrics")) {
        metrics->record(record.count, record.size);
      }
    } else {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Instance tracking diagnostic awaiting registration for %1%",
               item.key());
    }
    return;
  }

  if (cache_.size() >= kInstanceTrackingCacheLimit) evictLeastRecentlyUsed();
  // A class still awaiting its answer is not requested twice; the count and size of this report
  // are not kept.
  if (pending_.count(record.name) != 0) return;

  DiagnosticData& item = registry_.registerTrackedObject(record.name, record.flag);
  if (item.isRegistered()) {
    // Registered before (the class was evicted from the cache): no answer
    // will name it again, so it goes back to the cache at once and its next
    // report is recorded.
    appendToCache(item);
    return;
  }
  pending_[record.name] = &item;
}

void InstanceTracker::onRegistration(const std::vector<std::string>& succeeded, const std::vector<std::string>& failed) {
  for (const auto& name : succeeded) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Instance tracking diagnostic registration succeeded for %1%",
             name);
    const auto pending = pending_.find(name);
    if (pending == pending_.end()) {
      // Reported failed while only queued and not reported since: there is
      // no item to cache; its next report requests it again.
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Instance tracking has no pending class %1%; ignored", name);
      continue;
    }
    DiagnosticData& item = *pending->second;
    if (cacheIndex_.count(item.name()) == 0) appendToCache(item);
    pending_.erase(pending);
  }
  for (const auto& name : failed) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Instance tracking diagnostic registration failed for %1%",
             name);
    // With the name gone from pending_, the next report of the class asks the registry again.
    pending_.erase(name);
  }
}

std::vector<std::string> InstanceTracker::cachedClasses() const {
  std::vector<std::string> keys;
  keys.reserve(cache_.size());
  for (const auto* item : cache_) keys.push_back(item->key());
  return keys;
}

void InstanceTracker::appendToCache(DiagnosticData& item) {
  cache_.push_back(&item);
  cacheIndex_[item.key()] = std::prev(cache_.end());
}

void InstanceTracker::evictLeastRecentlyUsed() {
  if (cache_.empty()) return;
  // The key is read from the front item, so the index entry has to go before pop_front changes the
  // front.
  cacheIndex_.erase(cache_.front()->key());
  cache_.pop_front();
}

}  // namespace agent
}  // namespace zent
