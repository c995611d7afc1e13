#pragma once

#include <cstdint>
#include <memory>

#include "agent/logger.h"
#include "agent/spin_lock.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class SnapshotCollectionPolicy;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

using SnapshotCollectionPolicy = com::corvanthine::ee::dto::pb::SnapshotCollectionPolicy;

// The controller's snapshot collection policy for one business transaction.
// The policy is held through a shared pointer that `set` replaces as a whole
// under a spin lock; every reader copies the pointer under the lock and reads
// its copy, so it always sees one whole policy. Until the first policy
// arrives every accessor answers 0 or false.
class SnapshotPolicy : public Loggable {
 public:
  using PolicyPtr = std::shared_ptr<const SnapshotCollectionPolicy>;

  explicit SnapshotPolicy(Logger& logger);
  SnapshotPolicy(const SnapshotPolicy&) = delete;
  SnapshotPolicy& operator=(const SnapshotPolicy&) = delete;
  ~SnapshotPolicy();

  // The current policy; empty before the first one.
  PolicyPtr get() const;
  // Copies the message and swaps the copy in. The policy it replaces is
  // released outside the lock.
  void set(const SnapshotCollectionPolicy& policy);

  bool automaticCollectionEnabled() const;
  std::int32_t slowVolumePercentage() const;
  std::int32_t errorVolumePercentage() const;
  std::int32_t automaticSessionSnapshotCount() const;
  std::int32_t automaticSessionMinutes() const;
  // The on-demand duration while on-demand collection is on, else 0.
  std::int32_t onDemandMinutes() const;
  bool occurrenceSamplingEnabled() const;
  // The occurrence interval while occurrence sampling is on, else -1 (0
  // before the first policy, as every accessor).
  std::int32_t nthOccurrence() const;
  // The periodic interval in minutes while periodic collection is on, else
  // -1 (0 before the first policy).
  std::int32_t minuteFrequency() const;

  // Whether the transaction's n-th occurrence takes a snapshot: occurrence
  // sampling is on, n is not 0 and n is a multiple of the interval. An
  // interval of 0 or less takes none.
  bool isOccurrenceSnapshotDue(std::uint32_t occurrence) const;
  // The same over a policy the caller read with get() (null: none).
  bool isOccurrenceSnapshotDue(const SnapshotCollectionPolicy* policy, std::uint32_t occurrence) const;

 private:
  mutable SpinLock lock_;
  PolicyPtr policy_;
};

}  // namespace agent
}  // namespace zent
