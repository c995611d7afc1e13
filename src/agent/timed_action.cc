#include "agent/timed_action.h"

#include <utility>

namespace zent {
namespace agent {

TimedActionBase::TimedActionBase(boost::asio::io_context& io, Duration interval, Callback callback)
    : interval_(interval), callback_(std::move(callback)), timer_(io) {}

TimedActionBase::~TimedActionBase() {
  boost::system::error_code ignored;
  timer_.cancel(ignored);
}

void TimedActionBase::reschedule(Duration delay) {
  std::lock_guard<std::mutex> lock(timerMutex_);
  boost::system::error_code ignored;
  timer_.cancel(ignored);
  ++arming_;
  arm(delay);
}

void TimedActionBase::markFinalRun(std::shared_ptr<CountdownLatch> latch) {
  finalRunLatch_ = std::move(latch);
  finalRunMark_.store(true, std::memory_order_release);
}

void TimedActionBase::startWait(Duration delay) {
  timer_.expires_after(delay > Duration::zero() ? delay : Duration::zero());
  const std::uint64_t arming = ++arming_;
  std::weak_ptr<TimedActionBase> weak = weak_from_this();
  timer_.async_wait([weak, arming](const boost::system::error_code& error) {
    // The action stays alive while its completion runs, even when its
    // scheduler lets go of it meanwhile.
    std::shared_ptr<TimedActionBase> self = weak.lock();
    if (!self) return;
    if (!error && !self->isCurrentArming(arming)) return;  // superseded, as if cancelled
    self->onTimer(error);
  });
}

bool TimedActionBase::isCurrentArming(std::uint64_t arming) {
  std::lock_guard<std::mutex> lock(timerMutex_);
  return arming == arming_;
}

void TimedActionBase::runCallback() noexcept {
  try {
    callback_();
  } catch (...) {
    // An exception must not end the scheduler thread (and with it the host
    // process); the scheduler has no logger, the action simply goes on.
  }
}

bool TimedActionBase::finishFinalRun() {
  if (!finalRunMark_.load(std::memory_order_acquire)) return false;
  finalRunLatch_->countDown();
  return true;
}

void TimedAction::arm(Duration delay) { startWait(delay); }

void TimedAction::onTimer(const boost::system::error_code& error) {
  if (error) return;  // cancelled
  runCallback();
  if (finishFinalRun()) return;
  // The period counts from the end of the callback.
  std::lock_guard<std::mutex> lock(timerMutex_);
  arm(interval_);
}

void MutableTimedAction::arm(Duration delay) {
  if (delay == Duration::zero()) {
    boost::system::error_code ignored;
    timer_.cancel(ignored);
    return;
  }
  startWait(delay);
}

void MutableTimedAction::onTimer(const boost::system::error_code& error) {
  if (error) return;  // cancelled
  runCallback();
  finishFinalRun();
}

}  // namespace agent
}  // namespace zent
