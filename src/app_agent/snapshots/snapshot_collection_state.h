#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/logger.h"
#include "app_agent/snapshots/snapshot_policy.h"

namespace zentrovalis {
namespace pb {
namespace Agent {
class DiagnosticSession;
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

using DiagnosticSession = zentrovalis::pb::Agent::DiagnosticSession;

enum class DiagnosticSessionType : std::int32_t { ON_DEMAND = 0, AUTOMATIC = 1, NONE = 2 };

// One business transaction's answers to its contexts' snapshot questions
// (periodic, diagnostic-session and per-transaction error snapshots), its
// diagnostic session (on demand, from the controller, or automatic, after too
// many slow or failing requests) with the quiet time between automatic
// sessions, and its snapshot policy. Owned by its business transaction,
// whose registry ticks it once per runtime-statistics step.
//
// All operations run on the JavaScript thread. The counters are atomics and
// the policy has its own lock, but the session's texts are plain members.
class SnapshotCollectionState : public Loggable {
 public:
  // Error snapshots one business transaction may start per minute.
  static constexpr std::uint32_t kMaxErrorSnapshotsPerMinute = 2;

  explicit SnapshotCollectionState(Logger& logger);
  SnapshotCollectionState(const SnapshotCollectionState&) = delete;
  SnapshotCollectionState& operator=(const SnapshotCollectionState&) = delete;

  SnapshotPolicy& policy() { return policy_; }
  const SnapshotPolicy& policy() const { return policy_; }

  // Whether the transaction's error-snapshot limit allows one more this
  // minute; countErrorSnapshot counts one and returns the previous count.
  bool allowErrorSnapshot() const;
  std::uint32_t countErrorSnapshot();

  // Whether a periodic snapshot is due; taking it restarts the count.
  bool isPeriodicSnapshotDue();
  // The same with the policy's minuteFrequency() read by the caller.
  bool isPeriodicSnapshotDue(std::int32_t minuteFrequency);
  // One periodic-snapshot step: counts a minute while periodic collection is
  // on, else keeps the count at 0.
  void tickPeriodicTimer();

  // Whether a diagnostic session runs and wants another snapshot this minute.
  bool wantsSessionSnapshot();
  // Whether a diagnostic session runs; one that has run its configured
  // minutes is reset.
  bool isSessionActive();
  // Counts a session snapshot while a session runs.
  void countSnapshot();

  void startOnDemandSession(const DiagnosticSession& session);
  void startAutomaticSession(const DiagnosticSession& session, const std::string& summary);
  // Replaces the running session unless the message carries its GUID.
  void configureSession(const DiagnosticSession& session, DiagnosticSessionType type, const std::string& summary);
  // Ends the running session; the snapshots per minute keep their value.
  void resetSession();

  // Whether an automatic session may be triggered now.
  bool mayStartAutomaticSession() const;
  // Starts the quiet time of the given minutes; returns the minutes that had
  // passed since the previous trigger.
  std::int32_t restartQuietTime(std::int32_t quietMinutes);

  // The minute tick; returns the session snapshots of the minute that ended.
  std::int32_t nextMinute();

  std::string sessionSummary() const { return sessionSummary_; }
  const std::string& sessionGuid() const { return sessionGuid_; }
  DiagnosticSessionType sessionType() const { return sessionType_; }
  std::int32_t snapshotsPerMinute() const { return snapshotsPerMinute_.load(std::memory_order_relaxed); }
  std::int32_t quietTimeMinutes() const { return quietTimeMinutes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> errorSnapshotsThisMinute_{0};
  std::atomic<std::int32_t> minuteCount_{0};
  std::atomic<std::int32_t> snapshotsPerMinute_{0};
  std::atomic<std::int32_t> lastMinuteSnapshotCount_{0};
  std::atomic<std::int32_t> periodicMinuteCount_{0};
  std::atomic<std::int32_t> minutesSinceAutomaticSession_{0};
  std::atomic<std::int32_t> quietTimeMinutes_{-1};  // -1 until the first automatic trigger
  std::string sessionGuid_;
  DiagnosticSessionType sessionType_ = DiagnosticSessionType::NONE;
  std::string sessionSummary_;
  SnapshotPolicy policy_;
};

}  // namespace agent
}  // namespace zent
