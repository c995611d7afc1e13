/*
 * Answers questions about one transaction's snapshot settings from an immutable policy message. A
 * writer prepares its copy first and takes the spin lock just to swap a pointer; readers go
 * through get() and then work unlocked on a message that their own reference keeps alive. Two
 * accessors called in a row may answer from different policies, so a caller that needs matching
 * values takes one get() and reads them all from it.
 */
#include "app_agent/snapshots/snapshot_policy.h"

#include <mutex>
#include <utility>

#include "TransactionMonitor.pb.h"
#include "agent/log.h"

namespace zent {
namespace agent {

SnapshotPolicy::SnapshotPolicy(Logger& logger) : Loggable(logger) {}

SnapshotPolicy::~SnapshotPolicy() = default;

SnapshotPolicy::PolicyPtr SnapshotPolicy::get() const {
  std::lock_guard<SpinLock> lock(lock_);
  return policy_;
}

void SnapshotPolicy::set(const SnapshotCollectionPolicy& policy) {
  // The allocation and the message copy happen before the lock is taken, so a spinning reader
  // waits for no more than a swap. If either throws, the old policy stays in place.
  PolicyPtr fresh = std::make_shared<const SnapshotCollectionPolicy>(policy);
  {
    std::lock_guard<SpinLock> lock(lock_);
    policy_.swap(fresh);
  }
  // fresh now holds the previous policy and is released here, unlocked.
}

bool SnapshotPolicy::automaticCollectionEnabled() const {
  const PolicyPtr p = get();
  return p && p->automaticcollectionenabled();
}

std::int32_t SnapshotPolicy::slowVolumePercentage() const {
  const PolicyPtr p = get();
  return p ? p->automaticslowvolumepercentagethreshold() : 0;
}

std::int32_t SnapshotPolicy::errorVolumePercentage() const {
  const PolicyPtr p = get();
  return p ? p->automaticerrorvolumepercentagethreshold() : 0;
}

std::int32_t SnapshotPolicy::automaticSessionSnapshotCount() const {
  const PolicyPtr p = get();
  return p ? p->numberofsnapshotstocollectonslaviolation() : 0;
}

std::int32_t SnapshotPolicy::automaticSessionMinutes() const {
  const PolicyPtr p = get();
  return p ? p->onslaviolationsnapshotcollectiondurationinminutes() : 0;
}

std::int32_t SnapshotPolicy::onDemandMinutes() const {
  const PolicyPtr p = get();
  return p && p->collectingondemandsnapshots() ? p->ondemandsnapshotcollectiondurationinminutes() : 0;
}

bool SnapshotPolicy::occurrenceSamplingEnabled() const {
  const PolicyPtr p = get();
  return p && p->occurancesnapshotcollectionenabled();
}

std::int32_t SnapshotPolicy::nthOccurrence() const {
  const PolicyPtr p = get();
  if (!p) return 0;
  return p->occurancesnapshotcollectionenabled() ? p->nthoccurance() : -1;
}

std::int32_t SnapshotPolicy::minuteFrequency() const {
  const PolicyPtr p = get();
  if (!p) return 0;
  return p->collectsnapshotforeverynminutesenabled() ? p->minutefrequency() : -1;
}

bool SnapshotPolicy::isOccurrenceSnapshotDue(std::uint32_t occurrence) const {
  const PolicyPtr p = get();
  // The local p keeps the message alive for the whole call, even if set() replaces the policy
  // meanwhile.
  return isOccurrenceSnapshotDue(p.get(), occurrence);
}

bool SnapshotPolicy::isOccurrenceSnapshotDue(const SnapshotCollectionPolicy* p, std::uint32_t occurrence) const {
  if (p == nullptr) return false;
  if (p->collectingondemandsnapshots()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "on demand snapshots will continue for %1% minutes",
             p->ondemandsnapshotcollectionremainingdurationinminutes());
  }
  const std::int32_t nth = p->nthoccurance();
  // Testing nth > 0 before the modulo rules out a division by zero and keeps the cast to unsigned
  // from turning a negative interval into a huge one. With an interval of 5, occurrence 10 leaves
  // 0 and is due, while 12 leaves 2 and is not.
  if (p->occurancesnapshotcollectionenabled() && occurrence != 0 && nth > 0 &&
      occurrence % static_cast<std::uint32_t>(nth) == 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "taking snapshot at occurrence %1%", occurrence);
    return true;
  }
  return false;
}

}  // namespace agent
}  // namespace zent
