/*
 * Decides whether a snapshot may start by comparing running counters with limits read from node
 * properties. allowSnapshot leaves the snapshot counters as they are; they move when the caller
 * follows with snapshotStarted and later snapshotEnded, passing the same kind. Refusals go through
 * refuse, whose tally reportOverflows turns into an event and a log line before clearing it with
 * the per-minute counters. No clock is checked to end a minute, so the per-minute limits apply to
 * the span between two reportOverflows calls.
 */
#include "app_agent/snapshots/snapshot_overflow_handler.h"

#include <exception>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/agent_state.h"
#include "agent/constants.h"
#include "agent/event_registry.h"
#include "agent/log.h"
#include "app_agent/snapshots/snapshot_manager.h"

namespace zent {
namespace agent {

namespace {

// The limit in force: the live value, or its default while the value is
// negative.
std::uint64_t limitOf(NodePropertyHandle handle, const NodePropertyDefinition& definition) {
  // The sign is tested before the cast because -1 cast directly would become 2^64 - 1 and in
  // effect lift the limit. A value of 0 is kept and refuses the kind outright, since no counter is
  // below 0.
  const std::int64_t value = handle.value();
  return static_cast<std::uint64_t>(value < 0 ? definition.defaultValue : value);
}

// Subtracts 1 unless the counter is at 0; false when it was.
bool decrementIfPositive(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  // A failed exchange, which the weak form may also report spuriously, reloads current, so 0 is
  // tested again before each attempt. A plain fetch_sub at 0 would wrap around to 2^64 - 1.
  while (current > 0) {
    if (counter.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

// Keeps handles rather than numbers, so limitOf reads the current value at each admission test.
SnapshotOverflowHandler::SnapshotOverflowHandler(AgentState& agentState, SnapshotManager& manager)
    : OverflowHandler(agentState),
      Loggable(agentState.logger()),
      manager_(&manager),
      maxOriginatingConcurrent_(agentState.nodePropertiesManager().registerProperty(kMaxOriginatingConcurrentSnapshots)),
      maxOriginatingPerMinute_(agentState.nodePropertiesManager().registerProperty(kMaxSnapshotsPerMinute)),
      maxContinuingConcurrent_(agentState.nodePropertiesManager().registerProperty(kMaxContinuingConcurrentSnapshots)),
      maxContinuingPerMinute_(agentState.nodePropertiesManager().registerProperty(kMaxContinuingSnapshotsPerMinute)),
      maxErrorPerMinute_(agentState.nodePropertiesManager().registerProperty(kMaxErrorSnapshotsPerMinute)) {}

// Returns false so that a refusing branch can count and answer in one statement. One tally serves
// all kinds and causes.
bool SnapshotOverflowHandler::refuse() {
  overflowCount_.fetch_add(1, kRelaxed);
  return false;
}

bool SnapshotOverflowHandler::allowSnapshot(SnapshotKind kind) {
  switch (kind) {
    case SnapshotKind::BT_SNAPSHOT_ORIGINATING: {
      // A full upload queue refuses whatever the counters say, and before they are read.
      if (manager_->isQueueFull()) return refuse();
      // Counters and limits are loaded once, so the message below shows the very numbers the
      // decision used.
      const std::uint64_t perMinute = origSnapshotsThisMinute_.load(kRelaxed);
      const std::uint64_t concurrent = concurrentOrigSnapshotsCount_.load(kRelaxed);
      const std::uint64_t maxPerMinute = limitOf(maxOriginatingPerMinute_, kMaxSnapshotsPerMinute);
      const std::uint64_t maxConcurrent = limitOf(maxOriginatingConcurrent_, kMaxOriginatingConcurrentSnapshots);
      // Both limits are exclusive: with 20 per minute, a count of 19 admits and a count of 20
      // refuses.
      if (perMinute < maxPerMinute && concurrent < maxConcurrent) return true;
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
               "Originating snapshot overflow %1% (max %2%) concurrent %3% (max %4%)", perMinute, maxPerMinute,
               concurrent, maxConcurrent);
      return refuse();
    }
    // Separate counters and limits keep a burst of originating snapshots from using up the
    // continuing allowance; only the upload queue is shared.
    case SnapshotKind::BT_SNAPSHOT_CONTINUING: {
      if (manager_->isQueueFull()) return refuse();
      const std::uint64_t perMinute = contSnapshotsThisMinute_.load(kRelaxed);
      const std::uint64_t concurrent = concurrentContSnapshotsCount_.load(kRelaxed);
      const std::uint64_t maxPerMinute = limitOf(maxContinuingPerMinute_, kMaxContinuingSnapshotsPerMinute);
      const std::uint64_t maxConcurrent = limitOf(maxContinuingConcurrent_, kMaxContinuingConcurrentSnapshots);
      if (perMinute < maxPerMinute && concurrent < maxConcurrent) return true;
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
               "Continuing snapshot overflow %1% (max %2%) concurrent %3% (max %4%)", perMinute, maxPerMinute,
               concurrent, maxConcurrent);
      return refuse();
    }
    // Neither the queue nor a concurrency limit applies here; error snapshots are bounded per
    // minute alone.
    case SnapshotKind::BT_SNAPSHOT_ERROR: {
      const std::uint64_t perMinute = errorSnapshotsThisMinute_.load(kRelaxed);
      const std::uint64_t maxPerMinute = limitOf(maxErrorPerMinute_, kMaxErrorSnapshotsPerMinute);
      if (perMinute < maxPerMinute) return true;
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Error snapshot overflow %1% (max %2%)", perMinute,
               maxPerMinute);
      return refuse();
    }
    default:
      return refuse();
  }
}

void SnapshotOverflowHandler::snapshotStarted(SnapshotKind kind) {
  switch (kind) {
    case SnapshotKind::BT_SNAPSHOT_ORIGINATING:
      concurrentOrigSnapshotsCount_.fetch_add(1, kRelaxed);
      origSnapshotsThisMinute_.fetch_add(1, kRelaxed);
      break;
    case SnapshotKind::BT_SNAPSHOT_CONTINUING:
      concurrentContSnapshotsCount_.fetch_add(1, kRelaxed);
      contSnapshotsThisMinute_.fetch_add(1, kRelaxed);
      break;
    case SnapshotKind::BT_SNAPSHOT_ERROR:
      errorSnapshotsThisMinute_.fetch_add(1, kRelaxed);
      break;
    default:
      break;
  }
}

// Leaves the per-minute counters alone: a snapshot that starts and ends within one window still
// uses up one of its places. Error snapshots fall to the default branch because they have no
// concurrency counter.
void SnapshotOverflowHandler::snapshotEnded(SnapshotKind kind) {
  switch (kind) {
    case SnapshotKind::BT_SNAPSHOT_ORIGINATING:
      // The decrement is the check's own condition, so the count drops only because that condition
      // is evaluated.
      ZENT_CHECK(*logger_, decrementIfPositive(concurrentOrigSnapshotsCount_),
                 "an originating snapshot ended that was never counted");
      break;
    case SnapshotKind::BT_SNAPSHOT_CONTINUING:
      ZENT_CHECK(*logger_, decrementIfPositive(concurrentContSnapshotsCount_),
                 "a continuing snapshot ended that was never counted");
      break;
    default:
      break;
  }
}

// Loads the two concurrency counters once, so the printed total matches its parts, as in 3 + 2 =
// 5, even if another thread changes them meanwhile.
std::string SnapshotOverflowHandler::countersText() const {
  const std::uint64_t orig = concurrentOrigSnapshotsCount_.load(kRelaxed);
  const std::uint64_t cont = concurrentContSnapshotsCount_.load(kRelaxed);
  return "total concurrent snapshots [" + std::to_string(orig + cont) + "] " + "originating concurrent snapshots [" +
         std::to_string(orig) + "] " + "orignating snapshots this minute [" +
         std::to_string(origSnapshotsThisMinute_.load(kRelaxed)) + "] " + "continuing snapshots this minute [" +
         std::to_string(contSnapshotsThisMinute_.load(kRelaxed)) + "] " + "continuing concurrent snapshots [" +
         std::to_string(cont) + "] " + "error snapshots this minute [" +
         std::to_string(errorSnapshotsThisMinute_.load(kRelaxed)) + "]";
}

void SnapshotOverflowHandler::reportOverflows() {
  // Read once, so the end of this event and the start of the next window are the same instant.
  const std::int64_t now = agentState_->skewAdjustedTime();
  const std::uint64_t overflows = overflowCount_.load(kRelaxed);
  if (overflows != 0) {
    try {
      // The text must be built before the resets below, or it would show zeros for the per-minute
      // counters.
      const std::string summary = "Global callgraph limit reached " + std::to_string(overflows) + " times in last " +
                                  "1" + " minutes. Limit trackers for current minute: " + countersText();
      EventRegistry& events = agentState_->eventRegistry();
      AgentEventData* event = events.addEvent(zentrovalis::pb::Agent::INFO,
                                              zentrovalis::pb::Agent::ZENTROVALIS_INTERNAL_DIAGNOSTICS, summary);
      // Without an event there is nothing to stamp, but the summary is still logged.
      if (event != nullptr) {
        event->set_subtype(kOverflowKindNames[1]);
        events.setControllerTimestamp(*event, windowStart_);
        event->set_endtime(now);
      }
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "%1%", summary);
    } catch (const std::exception& e) {
      // The counters are reset all the same: the next report starts afresh.
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "Failed to report snapshot overflows: %1%", e.what());
    }
  }
  // Runs even when nothing was refused; otherwise the per-minute counts would build up over quiet
  // windows until they reached their limits. The concurrency counters are left out because running
  // snapshots still have to be counted out of them.
  overflowCount_.exchange(0, kRelaxed);
  origSnapshotsThisMinute_.exchange(0, kRelaxed);
  contSnapshotsThisMinute_.exchange(0, kRelaxed);
  errorSnapshotsThisMinute_.exchange(0, kRelaxed);
  windowStart_ = now;
}

}  // namespace agent
}  // namespace zent
