#include "agent/scheduler.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/countdown_latch.h"
#include "agent/timed_action.h"

namespace zent {
namespace agent {

class Scheduler::Impl {
 public:
  Impl(bool finalRun, std::chrono::milliseconds finalRunTimeout)
      : work_(boost::asio::make_work_guard(io_)), finalRun_(finalRun), finalRunTimeout_(finalRunTimeout) {}

  // Members are released in reverse order: latch, thread, actions, work
  // guard, I/O context; every timer goes before the context it runs on.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unordered_map<std::string, std::shared_ptr<TimedActionBase>> actions_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  std::mutex startMutex_;  // held by start until thread_ is stored
  const bool finalRun_;
  const std::chrono::milliseconds finalRunTimeout_;
  std::shared_ptr<CountdownLatch> finalRunLatch_;
};

Scheduler::Scheduler(bool finalRun, std::chrono::milliseconds finalRunTimeout)
    : impl_(std::make_shared<Impl>(finalRun, finalRunTimeout)) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::addTimedAction(const std::string& name, Duration firstDelay, Duration interval, Callback callback) {
  if (impl_->actions_.count(name) != 0) return;
  auto action = std::make_shared<TimedAction>(impl_->io_, interval, std::move(callback));
  impl_->actions_.emplace(name, action);
  action->reschedule(firstDelay);
}

void Scheduler::addMutableTimedAction(const std::string& name, Duration delay, Callback callback) {
  if (impl_->actions_.count(name) != 0) return;
  auto action = std::make_shared<MutableTimedAction>(impl_->io_, delay, std::move(callback));
  impl_->actions_.emplace(name, action);
  action->reschedule(delay);
}

void Scheduler::reschedule(const std::string& name, Duration delay) {
  const auto found = impl_->actions_.find(name);
  if (found == impl_->actions_.end()) return;
  found->second->reschedule(delay);
}

void Scheduler::start() {
  Impl& impl = *impl_;
  if (impl.thread_.joinable() || impl.io_.stopped()) return;
  // The thread holds the state it runs on, so that state outlives a
  // scheduler destroyed by one of its own callbacks.
  std::lock_guard<std::mutex> lock(impl.startMutex_);
  impl.thread_ = std::thread([shared = impl_] {
    // A callback that stops its own scheduler reads thread_: wait until it is stored.
    { std::lock_guard<std::mutex> stored(shared->startMutex_); }
    shared->threadId_.store(std::this_thread::get_id());
    shared->io_.run();
  });
}

bool Scheduler::stop() {
  Impl& impl = *impl_;
  const bool onSchedulerThread = impl.threadId_.load() == std::this_thread::get_id();
  bool finalRunComplete = true;
  // Only a running loop can fire the final runs.
  if (impl.finalRun_ && impl.thread_.joinable() && !onSchedulerThread) {
    impl.finalRunLatch_ = std::make_shared<CountdownLatch>(0);
    for (const auto& entry : impl.actions_) {
      if (joinsFinalRun(entry.second->interval())) {
        impl.finalRunLatch_->countUp();
        entry.second->markFinalRun(impl.finalRunLatch_);
      }
    }
    finalRunComplete = impl.finalRunLatch_->wait(impl.finalRunTimeout_);
  }
  // The loop returns once the completion it is running has finished; pending
  // waits are abandoned. Only then are the actions dropped.
  impl.io_.stop();
  if (impl.thread_.joinable()) {
    if (onSchedulerThread) {
      impl.thread_.detach();  // it ends when the running callback returns
    } else {
      impl.thread_.join();
    }
  }
  impl.actions_.clear();
  return finalRunComplete;
}

}  // namespace agent
}  // namespace zent
