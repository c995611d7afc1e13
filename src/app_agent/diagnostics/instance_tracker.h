#pragma once

// Instance tracking: turns the per-class instance counts the JavaScript agent
// reports into tracked-object metrics. Each class is a TRACKED_OBJECT item of
// the diagnostic registry; once the controller has registered it, each report
// of the class records its instance count and shallow size in the item's
// metrics. Classes whose registration is outstanding wait in a pending map;
// classes answered as registered sit in a cache of recent classes, from which
// the least recently used is evicted when a new class comes while the cache
// is full.
//
// The items belong to the diagnostic registry, which must outlive the
// tracker; the tracker sets itself as the registry's tracked-object listener
// when built and takes itself off again when destroyed.
//
// Only the JavaScript thread calls it; no locking.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/logger.h"
#include "agent/node_properties_manager.h"
#include "app_agent/diagnostics/diagnostic_registry.h"

namespace zent {
namespace agent {

class AgentState;
class DiagnosticData;

// One class of an instance-count report.
struct InstanceRecord {
  // The JavaScript object's "type" was 2; handed to the registry, unused.
  bool flag = false;
  std::string name;
  std::int64_t count = 0;
  std::int64_t size = 0;
};

// Beyond this many cached classes, a class not yet cached evicts the least
// recently used one.
constexpr std::size_t kInstanceTrackingCacheLimit = 20;

class InstanceTracker : public Loggable, public TrackedObjectRegistrationListener {
 public:
  // Registers "enable-instance-monitoring" (off) and sets itself on the
  // registry.
  InstanceTracker(AgentState& state, DiagnosticRegistry& registry);
  InstanceTracker(const InstanceTracker&) = delete;
  InstanceTracker& operator=(const InstanceTracker&) = delete;
  ~InstanceTracker() override;

  // The live value of "enable-instance-monitoring" is not 0.
  bool isEnabled() const { return enabled_.isOn(); }

  // Takes the report's classes in order; while tracking is off only logs.
  void addInstanceData(const std::vector<InstanceRecord>& records);

  // The registry's answer for the TRACKED_OBJECT names it registered and
  // those it refused or left unanswered.
  void onRegistration(const std::vector<std::string>& succeeded, const std::vector<std::string>& failed) override;

  std::size_t cacheSize() const { return cache_.size(); }
  std::size_t pendingSize() const { return pending_.size(); }
  // Cached class keys, least recently used first.
  std::vector<std::string> cachedClasses() const;

 private:
  using Cache = std::list<DiagnosticData*>;

  void recordClass(const InstanceRecord& record);
  void appendToCache(DiagnosticData& item);
  void evictLeastRecentlyUsed();

  DiagnosticRegistry& registry_;
  NodePropertyHandle enabled_;
  std::unordered_map<std::string, DiagnosticData*> pending_;
  // Front: least recently used. Unique by the item's key, through cacheIndex_.
  Cache cache_;
  std::unordered_map<std::string, Cache::iterator> cacheIndex_;
};

}  // namespace agent
}  // namespace zent
