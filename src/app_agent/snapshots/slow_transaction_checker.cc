/*
 * Arms one scheduler action for the earliest deadline among running transactions and, when it
 * fires, asks the overdue ones for a snapshot. addContext pushes an entry and may bring the timer
 * forward; onTimer pops dead and due entries, then re-arms for the first live one still ahead or
 * disarms. The heap, the armed deadline and the timer change under one mutex inside a shared core,
 * which the outer class forwards to. References taken while the timer runs go to the release
 * queue, which the next addContext empties before it locks.
 */
#include "app_agent/snapshots/slow_transaction_checker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/log.h"
#include "agent/scheduler.h"
#include "app_agent/app_agent_delegate.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "app_agent/snapshots/slow_request_target.h"

namespace zent {
namespace agent {

const std::string SlowTransactionChecker::kTimerName = "SlowRequestTimer";

namespace {

// The heap is purged of dead entries when it reaches this size, and then
// whenever it has doubled since the last purge.
constexpr std::size_t kMinPurgeSize = 64;

// Clamps instead of wrapping. With a at the int64 maximum minus 5 and b = 10 the result is the
// maximum, which sorts last in the heap; a wrapped sum would be negative and so due at once.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t result;
  if (__builtin_add_overflow(a, b, &result)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

Scheduler::Duration millisToDelay(std::int64_t millis) {
  // Far deadlines are capped at about 292 years, where nanoseconds end.
  constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max() / 1000000;
  return std::chrono::milliseconds(std::min(millis, kMaxMillis));
}

}  // namespace

// The state lives apart from the checker so that a callback already running keeps it alive through
// its own shared_ptr while the checker is destroyed.
class SlowTransactionChecker::Core {
 public:
  Core(Logger& logger, Scheduler& scheduler, AppAgentDelegate& delegate, DeferredReleaseQueue& releaseQueue,
       Clock clock)
      : logger_(&logger),
        delegate_(&delegate),
        scheduler_(&scheduler),
        releaseQueue_(&releaseQueue),
        clock_(std::move(clock)) {}

  void addContext(const std::shared_ptr<SlowRequestTarget>& target);
  void onTimer();

  std::size_t queuedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heap_.size();
  }
  std::int64_t scheduledDeadline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scheduledDeadline_;
  }

 private:
  struct Entry {
    std::weak_ptr<SlowRequestTarget> target;
    // Fixed when the entry is queued; a start time changed later does not move it.
    std::int64_t deadline;
  };
  // Orders the heap so that its front is the earliest deadline.
  struct LaterDeadline {
    // The standard heap functions put the largest element in front, so the comparison is reversed:
    // of 500 and 300, 300 comes first.
    bool operator()(const Entry& a, const Entry& b) const { return a.deadline > b.deadline; }
  };

  void popTop() {
    std::pop_heap(heap_.begin(), heap_.end(), LaterDeadline());
    heap_.pop_back();
  }
  void purgeDeadEntries();
  // Arms the timer for the deadline: the time left, at least 1 ms (a delay
  // of 0 would disarm it).
  void armFor(std::int64_t deadline, std::int64_t now);
  void disarm();
  // Asks a due context for its slow snapshot; nothing it throws escapes.
  void startSlowSnapshot(SlowRequestTarget& target);

  Logger* logger_;
  mutable std::mutex mutex_;  // guards everything below, and the timer's arming
  AppAgentDelegate* delegate_;
  Scheduler* scheduler_;
  DeferredReleaseQueue* releaseQueue_;
  const Clock clock_;
  std::vector<Entry> heap_;
  std::size_t purgeAt_ = kMinPurgeSize;
  std::int64_t scheduledDeadline_ = 0;
};

void SlowTransactionChecker::Core::addContext(const std::shared_ptr<SlowRequestTarget>& target) {
  // Contexts the scheduler thread touched die here, unlocked.
  releaseQueue_->releaseAll();
  if (!target) return;
  const std::int64_t threshold = target->slowThreshold();
  if (threshold <= 0) return;
  // A start of 1000 and a threshold of 500 give a deadline of 1500.
  const std::int64_t deadline = saturatingAdd(target->getStartTime(), threshold);

  std::lock_guard<std::mutex> lock(mutex_);
  // Without this, finished contexts with far deadlines would pile up until they reached the top.
  if (heap_.size() >= purgeAt_) purgeDeadEntries();
  heap_.push_back({target, deadline});
  std::push_heap(heap_.begin(), heap_.end(), LaterDeadline());

  const std::int64_t earliest = heap_.front().deadline;
  // An equal or later deadline leaves the timer alone. The front may be a dead entry; the timer
  // then fires for it, and onTimer drops it and arms for the next live one.
  if (scheduledDeadline_ == 0 || earliest < scheduledDeadline_) {
    const std::int64_t now = clock_();
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "scheduling new timer with timeout %1%",
             std::max<std::int64_t>(1, earliest - now));
    armFor(earliest, now);
  }
}

void SlowTransactionChecker::Core::onTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  scheduledDeadline_ = 0;
  if (heap_.empty()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "slow timer fired with no bts in queue");
    disarm();
    return;
  }
  // Read once, so that the whole pass compares deadlines with the same instant.
  const std::int64_t now = clock_();
  while (!heap_.empty()) {
    // The strong reference keeps the context alive through the calls below, even if its last other
    // owner lets go meanwhile.
    std::shared_ptr<SlowRequestTarget> target = heap_.front().target.lock();
    if (!target) {
      popTop();
      continue;
    }
    const std::int64_t deadline = heap_.front().deadline;
    // A deadline equal to now is due. Since the front is the earliest, nothing behind it can be
    // due either and the pass ends here.
    if (deadline > now) {
      const std::int64_t remaining = deadline - now;
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "starting next timer for %1% with timeout %2%",
               target->logIdentity(), remaining);
      armFor(deadline, now);
      releaseQueue_->defer(std::move(target));
      return;
    }
    startSlowSnapshot(*target);
    // The entry goes whether or not a snapshot started, so a context that was refused is not asked
    // again.
    popTop();
    releaseQueue_->defer(std::move(target));
  }
  disarm();
}

// Runs with the mutex held, and that mutex is not recursive: neither the target nor the delegate
// may call back into the checker from here. An escaping exception would leave onTimer before the
// entry is popped and the timer armed again.
void SlowTransactionChecker::Core::startSlowSnapshot(SlowRequestTarget& target) {
  try {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "starting slow snapshot for ctx %1%", target.logIdentity());
    if (target.requestSlowSnapshot()) delegate_->slowSnapshotStarted(target.businessTransactionContext());
  } catch (const std::exception& e) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "Failed to start slow snapshot: %1%", e.what());
  } catch (...) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "Failed to start slow snapshot: %1%", "unknown exception");
  }
}

void SlowTransactionChecker::Core::purgeDeadEntries() {
  heap_.erase(std::remove_if(heap_.begin(), heap_.end(), [](const Entry& e) { return e.target.expired(); }),
              heap_.end());
  // remove_if closes the gaps without regard to heap order, so the heap has to be rebuilt before
  // the next push or pop.
  std::make_heap(heap_.begin(), heap_.end(), LaterDeadline());
  // 10 survivors give max(64, 20) = 64, 50 survivors give 100.
  purgeAt_ = std::max(kMinPurgeSize, heap_.size() * 2);
}

// Records the true deadline even when it has passed and the delay is raised to 1 ms, because
// addContext compares deadlines, not delays. A deadline of 900 at now = 1000 is stored as 900 and
// fires after 1 ms.
void SlowTransactionChecker::Core::armFor(std::int64_t deadline, std::int64_t now) {
  const std::int64_t left = deadline > now ? deadline - now : 1;
  scheduledDeadline_ = deadline;
  scheduler_->reschedule(kTimerName, millisToDelay(std::max<std::int64_t>(1, left)));
}

void SlowTransactionChecker::Core::disarm() {
  scheduledDeadline_ = 0;
  scheduler_->reschedule(kTimerName, Scheduler::Duration::zero());
}

SlowTransactionChecker::SlowTransactionChecker(Logger& logger, Scheduler& scheduler, AppAgentDelegate& delegate,
                                               DeferredReleaseQueue& releaseQueue, Clock clock)
    : core_(std::make_shared<Core>(logger, scheduler, delegate, releaseQueue, std::move(clock))) {
  std::weak_ptr<Core> weakCore = core_;
  scheduler.addMutableTimedAction(kTimerName, Scheduler::Duration::zero(), [weakCore] {
    if (std::shared_ptr<Core> core = weakCore.lock()) core->onTimer();
  });
}

SlowTransactionChecker::~SlowTransactionChecker() = default;

void SlowTransactionChecker::addContext(const std::shared_ptr<SlowRequestTarget>& target) { core_->addContext(target); }

void SlowTransactionChecker::onTimer() { core_->onTimer(); }

std::size_t SlowTransactionChecker::queuedCount() const { return core_->queuedCount(); }

std::int64_t SlowTransactionChecker::scheduledDeadline() const { return core_->scheduledDeadline(); }

// Deadlines are built from epoch start times, so a steady clock could not be compared with them.
// If the system clock is set back after arming, onTimer finds the deadline still ahead and arms
// again.
std::int64_t SlowTransactionChecker::systemClock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace agent
}  // namespace zent
