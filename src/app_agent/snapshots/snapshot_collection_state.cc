/*
 * Decides from per-minute counters and the policy whether a business transaction may collect
 * another snapshot. nextMinute closes the minute's counts and ages the session and the quiet time,
 * while tickPeriodicTimer drives the periodic count separately. A session begins in
 * configureSession and ends when another replaces it, or when a query finds its minutes used up
 * and resets it. The error and session checks reserve nothing, so a caller that goes on to collect
 * must also call the matching count method.
 */
#include "app_agent/snapshots/snapshot_collection_state.h"

#include "AppAgentConfigRequest.pb.h"
#include "agent/log.h"

namespace zent {
namespace agent {

namespace {
// Relaxed order keeps each counter atomic but orders no other data, so the session's plain members
// cannot be handed to another thread through these counters.
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

SnapshotCollectionState::SnapshotCollectionState(Logger& logger) : Loggable(logger), policy_(logger) {}

bool SnapshotCollectionState::allowErrorSnapshot() const {
  const std::uint32_t count = errorSnapshotsThisMinute_.load(kRelaxed);
  // With a limit of 2, counts of 0 and 1 pass and a count of 2 is refused until nextMinute clears
  // it.
  if (count < kMaxErrorSnapshotsPerMinute) return true;
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Per bt error snapshot limit hit, curr/max %1% %2%", count,
           kMaxErrorSnapshotsPerMinute);
  return false;
}

std::uint32_t SnapshotCollectionState::countErrorSnapshot() { return errorSnapshotsThisMinute_.fetch_add(1, kRelaxed); }

bool SnapshotCollectionState::isPeriodicSnapshotDue() { return isPeriodicSnapshotDue(policy_.minuteFrequency()); }

bool SnapshotCollectionState::isPeriodicSnapshotDue(std::int32_t frequency) {
  // The first test matters: a frequency of 0 would otherwise be due on every call, as the count is
  // at least 0. A frequency of 10 is due once ten ticks have been counted.
  if (frequency >= 1 && periodicMinuteCount_.load(kRelaxed) >= frequency) {
    periodicMinuteCount_.store(0, kRelaxed);
    return true;
  }
  return false;
}

void SnapshotCollectionState::tickPeriodicTimer() {
  if (policy_.minuteFrequency() > 0) {
    periodicMinuteCount_.fetch_add(1, kRelaxed);
  } else {
    // Because the count stays at 0 while collection is off, switching it on later waits a full
    // interval first.
    periodicMinuteCount_.store(0, kRelaxed);
  }
}

bool SnapshotCollectionState::wantsSessionSnapshot() {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "sessionType %1% lastMinuteSnapshotCount %2% snapshotsPerMinute %3% ",
           sessionType_, lastMinuteSnapshotCount_.load(kRelaxed), snapshotsPerMinute_.load(kRelaxed));
  // The session test is needed although the count is compared too: a reset keeps the old snapshots
  // per minute and zeroes the count, so the comparison alone could still pass.
  return isSessionActive() && lastMinuteSnapshotCount_.load(kRelaxed) < snapshotsPerMinute_.load(kRelaxed);
}

// The length is read from the policy on each call, so a changed setting also applies to a running
// session. With 5 configured minutes, minute counts 0 to 4 are active and the first call at 5
// resets the session.
bool SnapshotCollectionState::isSessionActive() {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE, "evaluating diagnostic session %1%", sessionGuid_);
  std::int32_t configuredMinutes = 0;
  switch (sessionType_) {
    case DiagnosticSessionType::ON_DEMAND:
      configuredMinutes = policy_.onDemandMinutes();
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE,
               "ON_DEMAND_DIAGNOSTIC_SESSION minuteCount_ %1% configMinuteCount %2%", minuteCount_.load(kRelaxed),
               configuredMinutes);
      break;
    case DiagnosticSessionType::AUTOMATIC:
      configuredMinutes = policy_.automaticSessionMinutes();
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE,
               "AUTOMATIC_DIAGNOSTIC_SESSION minuteCount_ %1% configMinuteCount %2%", minuteCount_.load(kRelaxed),
               configuredMinutes);
      break;
    default:
      return false;
  }
  if (minuteCount_.load(kRelaxed) < configuredMinutes) return true;
  resetSession();
  return false;
}

void SnapshotCollectionState::countSnapshot() {
  if (sessionType_ != DiagnosticSessionType::NONE) lastMinuteSnapshotCount_.fetch_add(1, kRelaxed);
}

void SnapshotCollectionState::startOnDemandSession(const DiagnosticSession& session) {
  configureSession(session, DiagnosticSessionType::ON_DEMAND, std::string());
}

void SnapshotCollectionState::startAutomaticSession(const DiagnosticSession& session, const std::string& summary) {
  configureSession(session, DiagnosticSessionType::AUTOMATIC, summary);
}

void SnapshotCollectionState::configureSession(const DiagnosticSession& session, DiagnosticSessionType type,
                                               const std::string& summary) {
  // A repeated message for the same session must not restart its minutes, so nothing in it is
  // applied, not even a different count.
  if (sessionGuid_ == session.sessionguid()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Ignoring diagnostic session update, session %1% already running",
             sessionGuid_);
    return;
  }
  // Has to come before the new values are stored, or it would wipe them. It is also needed when no
  // session runs, because nextMinute raises minuteCount_ regardless and a new session must start
  // at 0.
  resetSession();
  snapshotsPerMinute_.store(session.count(), kRelaxed);
  sessionGuid_ = session.sessionguid();
  sessionType_ = type;
  sessionSummary_ = summary;
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Diagnostic session %1% type %2% requires %3% snapshots per minute",
           sessionGuid_, type, session.count());
}

void SnapshotCollectionState::resetSession() {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "resetting session %1%", sessionGuid_);
  minuteCount_.store(0, kRelaxed);
  lastMinuteSnapshotCount_.store(0, kRelaxed);
  sessionGuid_.clear();
  sessionSummary_.clear();
  sessionType_ = DiagnosticSessionType::NONE;
}

bool SnapshotCollectionState::mayStartAutomaticSession() const {
  if (!policy_.automaticCollectionEnabled()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Automatic collection disabled for business transaction");
    return false;
  }
  const std::int32_t quiet = quietTimeMinutes_.load(kRelaxed);
  // At -1 the running session is not looked at either.
  if (quiet == -1) return true;
  if (sessionType_ == DiagnosticSessionType::NONE) {
    const std::int32_t since = minutesSinceAutomaticSession_.load(kRelaxed);
    // The comparison is strict: with a quiet time of 30, a count of 30 still waits and 31 passes.
    if (since > quiet) return true;
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
             "Skip automatic diagnostic session as quiet time is in progress %1% %2% ", since, quiet);
    return false;
  }
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Skip automatic diagnostic session as session %1% is in progress",
           sessionGuid_);
  return false;
}

std::int32_t SnapshotCollectionState::restartQuietTime(std::int32_t quietMinutes) {
  // The minutes are counted from construction, so the first call returns the ticks since then.
  const std::int32_t previous = minutesSinceAutomaticSession_.exchange(0, kRelaxed);
  quietTimeMinutes_.store(quietMinutes, kRelaxed);
  return previous;
}

// Leaves periodicMinuteCount_ alone, which has its own tick. The exchange reads and clears the
// session count in one step.
std::int32_t SnapshotCollectionState::nextMinute() {
  minuteCount_.fetch_add(1, kRelaxed);
  const std::int32_t previous = lastMinuteSnapshotCount_.exchange(0, kRelaxed);
  errorSnapshotsThisMinute_.store(0, kRelaxed);
  minutesSinceAutomaticSession_.fetch_add(1, kRelaxed);
  return previous;
}

}  // namespace agent
}  // namespace zent
