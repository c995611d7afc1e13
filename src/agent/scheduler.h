#pragma once

// The scheduler thread and its named timed actions. Widely included: keeps
// Asio out of sight.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zent {
namespace agent {

// Runs named timed actions, one at a time, on a thread of its own.
//
// Callbacks run on the scheduler thread. A callback must not hold the object
// that owns the scheduler alive (capture it weakly): the scheduler is stopped
// and destroyed by its owner, and that must not happen on the scheduler
// thread, which cannot wait for its own end. Should it happen anyway, the
// scheduler lets its thread finish on its own instead of waiting for it.
//
// The action table is changed only by adding actions and by stop; add every
// action before callbacks that reschedule may run, and serialise calls that
// reschedule the same action from two threads.
class Scheduler {
 public:
  using Duration = std::chrono::nanoseconds;  // on the monotonic clock
  using Callback = std::function<void()>;

  // Actions with intervals up to this one (included) get a final run.
  static constexpr Duration kFinalRunMaxInterval = std::chrono::seconds(60);
  // How long stop waits for the final runs.
  static constexpr std::chrono::milliseconds kFinalRunTimeout = std::chrono::milliseconds(60000);

  // Arms nothing and starts no thread. With a final run, stop first waits
  // (at most the timeout) for one more firing of each action whose interval
  // is at most kFinalRunMaxInterval.
  explicit Scheduler(bool finalRun, std::chrono::milliseconds finalRunTimeout = kFinalRunTimeout);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Stops, and releases the actions and the I/O context.
  virtual ~Scheduler();

  // A periodic action: fires after the first delay, then one interval after
  // the end of each callback. A name already taken leaves everything as is.
  virtual void addTimedAction(const std::string& name, Duration firstDelay, Duration interval, Callback callback);
  // A one-shot action armed with the delay (0 leaves it disarmed). A name
  // already taken leaves everything as is.
  virtual void addMutableTimedAction(const std::string& name, Duration delay, Callback callback);
  // Moves the next firing of the named action to the delay from now; for a
  // one-shot action 0 disarms it. An unknown name is ignored.
  virtual void reschedule(const std::string& name, Duration delay);

  // Starts the scheduler thread. Throws std::system_error when no thread can
  // be created.
  void start();

  // Runs the final run (if any), stops the loop, waits for the scheduler
  // thread (and so for a callback that is running) but for no timer, and
  // drops every action. Returns false when the final run's wait ran out.
  // The destructor calls it; calling it again does nothing more.
  bool stop();

  // Whether an action of this interval takes part in the final run.
  static bool joinsFinalRun(Duration interval) { return interval <= kFinalRunMaxInterval; }

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;  // shared with the scheduler thread while it runs
};

}  // namespace agent
}  // namespace zent
