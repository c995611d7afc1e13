#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/logger.h"

namespace zent {
namespace agent {

class AppAgentDelegate;
class DeferredReleaseQueue;
class Scheduler;
class SlowRequestTarget;

// Starts in-flight slow snapshots on transactions still running when their
// business transaction's slow threshold has passed. Running contexts wait in
// a min-heap ordered by deadline (start time + slow threshold) and one
// one-shot timed action of the scheduler, "SlowRequestTimer", is armed for
// the earliest deadline. The business-transaction registry owns the checker
// and adds every context it starts.
//
// Threads: addContext runs on the JavaScript thread, onTimer on the scheduler
// thread. Both hold the checker's mutex for their whole run, so the heap, the
// armed deadline and the timer change together; the lock order is the
// checker's mutex, then the action's timer lock (taken by reschedule).
//
// Ownership: the heap holds contexts weakly; a finished context leaves a dead
// entry that is dropped when it reaches the top, or earlier when the heap has
// doubled since the last purge. Every strong reference the scheduler thread
// takes goes to the release queue, which the JavaScript thread empties at
// every addContext, so no context dies on the scheduler thread. The timer's
// callback holds the checker's core weakly (the scheduler's rule).
//
// Build the checker before the scheduler starts (the scheduler's action table
// takes no lock). The logger, the delegate and the release queue must outlive
// the scheduler's last run of the callback: stop the scheduler, or destroy
// the checker while the scheduler is idle, before they go.
class SlowTransactionChecker {
 public:
  // Milliseconds since the Unix epoch, without the controller skew.
  using Clock = std::function<std::int64_t()>;

  static const std::string kTimerName;  // "SlowRequestTimer"

  // Registers "SlowRequestTimer", unarmed, with the scheduler.
  SlowTransactionChecker(Logger& logger, Scheduler& scheduler, AppAgentDelegate& delegate,
                         DeferredReleaseQueue& releaseQueue, Clock clock = systemClock);
  SlowTransactionChecker(const SlowTransactionChecker&) = delete;
  SlowTransactionChecker& operator=(const SlowTransactionChecker&) = delete;
  // Leaves the timer as it is: a later firing finds the core gone.
  ~SlowTransactionChecker();

  // Releases the references the scheduler thread handed over, then queues
  // the context when it has a slow threshold and arms the timer when its
  // deadline is the earliest. JavaScript thread.
  void addContext(const std::shared_ptr<SlowRequestTarget>& target);

  // The timer's callback: every live entry whose deadline has passed gets
  // requestSlowSnapshot in deadline order, then the timer is armed for the
  // next live entry, or disarmed. Scheduler thread.
  void onTimer();

  // Entries in the heap, dead ones included.
  std::size_t queuedCount() const;
  // The deadline the timer is armed for (ms since the Unix epoch), 0 when
  // it is not armed.
  std::int64_t scheduledDeadline() const;

  static std::int64_t systemClock();

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace agent
}  // namespace zent
