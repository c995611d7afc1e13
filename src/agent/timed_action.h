#pragma once

// The scheduler's timed actions. Brings in Asio: include it only where the
// scheduler is implemented, never from a widely included header.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/countdown_latch.h"

namespace zent {
namespace agent {

// A named action of the scheduler: a callback fired by a timer on the
// scheduler's I/O context. Held by shared pointer; a pending wait refers to
// it weakly, so an action released by its scheduler never completes.
class TimedActionBase : public std::enable_shared_from_this<TimedActionBase> {
 public:
  using Duration = std::chrono::nanoseconds;
  using Callback = std::function<void()>;

  TimedActionBase(boost::asio::io_context& io, Duration interval, Callback callback);
  TimedActionBase(const TimedActionBase&) = delete;
  TimedActionBase& operator=(const TimedActionBase&) = delete;
  // Cancels the pending wait and releases the timer and the callback.
  virtual ~TimedActionBase();

  // Completion of the timer's wait, on the scheduler thread.
  virtual void onTimer(const boost::system::error_code& error) = 0;

  // Cancels the pending wait and arms the timer again with the delay. Safe
  // from any thread; the timer's own re-arming is serialised with it.
  void reschedule(Duration delay);

  // For the final run: the next firing counts the latch down, and a periodic
  // action is not re-armed after it.
  void markFinalRun(std::shared_ptr<CountdownLatch> latch);

  // The period of a periodic action, the initial delay of a one-shot one.
  Duration interval() const { return interval_; }

 protected:
  // Sets the next firing; a new expiry abandons the wait still pending.
  // Called with timerMutex_ held.
  virtual void arm(Duration delay) = 0;

  // Sets the timer to expire the delay from now (at once for 0 or less) and
  // waits for it. Called with timerMutex_ held.
  void startWait(Duration delay);
  // Runs the callback; nothing it throws leaves the scheduler thread.
  void runCallback() noexcept;
  // Counts the final-run latch down when the action is marked; true then.
  bool finishFinalRun();

  const Duration interval_;
  Callback callback_;
  std::mutex timerMutex_;
  boost::asio::steady_timer timer_;

 private:
  // Whether the wait started as this arming is still the latest one. A firing
  // that was already due when the action was rescheduled cannot be cancelled
  // any more; its completion finds itself superseded and runs nothing.
  bool isCurrentArming(std::uint64_t arming);

  std::uint64_t arming_ = 0;  // under timerMutex_; changed by every cancel and arm
  std::atomic<bool> finalRunMark_{false};
  std::shared_ptr<CountdownLatch> finalRunLatch_;  // written before the mark is set
};

// A periodic action: fires first after its first delay, then one interval
// after the end of each run of its callback.
class TimedAction : public TimedActionBase {
 public:
  using TimedActionBase::TimedActionBase;
  void onTimer(const boost::system::error_code& error) override;

 protected:
  void arm(Duration delay) override;
};

// A one-shot action, armed and disarmed by name; a delay of 0 disarms it.
class MutableTimedAction : public TimedActionBase {
 public:
  using TimedActionBase::TimedActionBase;
  void onTimer(const boost::system::error_code& error) override;

 protected:
  void arm(Duration delay) override;
};

}  // namespace agent
}  // namespace zent
