#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/logger.h"
#include "agent/metrics/overflow_handler.h"
#include "agent/node_properties_manager.h"
#include "app_agent/snapshots/snapshot_kind.h"

namespace zent {
namespace agent {

class SnapshotManager;

// The global admission control for transaction snapshots. A context asks
// allowSnapshot before it starts collecting, counts the snapshot in with
// snapshotStarted and out again with snapshotEnded when it is destroyed.
// Refusals are counted and turned into one agent event per report, which
// also resets the per-minute counters; the concurrency counters follow the
// contexts' lives and are never reset.
//
// One handler per agent state: the state's list of overflow handlers owns it,
// the business-transaction registry keeps a pointer to it.
//
// Threads: allowSnapshot, snapshotStarted and snapshotEnded run on the
// JavaScript thread and, for in-flight slow snapshots, on the scheduler
// thread; reportOverflows on the JavaScript thread. The counters are relaxed
// 64-bit atomics and no lock is taken. The test in allowSnapshot and the
// count in snapshotStarted are separate steps, so two callers admitted at
// the same moment may together pass a limit by one each; no count is lost.
class SnapshotOverflowHandler : public OverflowHandler, public Loggable {
 public:
  // Registers the five limits with the state's node properties. The manager
  // tells whether its send queue is full; it lives as long as the state.
  SnapshotOverflowHandler(AgentState& agentState, SnapshotManager& manager);

  // Whether a snapshot of the kind may start now. Counts a refusal, not an
  // admission. A negative limit reads as the limit's default.
  bool allowSnapshot(SnapshotKind kind);
  // Counts a snapshot that starts.
  void snapshotStarted(SnapshotKind kind);
  // Counts a finished snapshot out of its concurrency counter, which never
  // goes below 0.
  void snapshotEnded(SnapshotKind kind);

  // Adds the INFO event "Global callgraph limit reached ..." when something
  // was refused since the last report, then resets the per-minute counters
  // and starts the next window.
  void reportOverflows() override;

  // "total concurrent snapshots [..] originating concurrent snapshots [..] ..."
  std::string countersText() const;

  std::uint64_t concurrentOrigSnapshotsCount() const { return concurrentOrigSnapshotsCount_.load(kRelaxed); }
  std::uint64_t origSnapshotsThisMinute() const { return origSnapshotsThisMinute_.load(kRelaxed); }
  std::uint64_t concurrentContSnapshotsCount() const { return concurrentContSnapshotsCount_.load(kRelaxed); }
  std::uint64_t contSnapshotsThisMinute() const { return contSnapshotsThisMinute_.load(kRelaxed); }
  std::uint64_t errorSnapshotsThisMinute() const { return errorSnapshotsThisMinute_.load(kRelaxed); }
  std::uint64_t overflowCount() const { return overflowCount_.load(kRelaxed); }

 private:
  static constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

  bool refuse();

  SnapshotManager* manager_;
  NodePropertyHandle maxOriginatingConcurrent_;
  NodePropertyHandle maxOriginatingPerMinute_;
  NodePropertyHandle maxContinuingConcurrent_;
  NodePropertyHandle maxContinuingPerMinute_;
  NodePropertyHandle maxErrorPerMinute_;
  std::atomic<std::uint64_t> concurrentOrigSnapshotsCount_{0};
  std::atomic<std::uint64_t> origSnapshotsThisMinute_{0};
  std::atomic<std::uint64_t> concurrentContSnapshotsCount_{0};
  std::atomic<std::uint64_t> contSnapshotsThisMinute_{0};
  std::atomic<std::uint64_t> errorSnapshotsThisMinute_{0};
  std::atomic<std::uint64_t> overflowCount_{0};
};

}  // namespace agent
}  // namespace zent
