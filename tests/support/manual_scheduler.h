#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/scheduler.h"

namespace zent {
namespace testing {

// A Scheduler that never starts a thread: it records the actions added and
// every reschedule, and runs a callback only when the test fires it, on the
// test's thread.
class ManualScheduler : public agent::Scheduler {
 public:
  struct Reschedule {
    std::string name;
    Duration delay;
  };

  ManualScheduler() : agent::Scheduler(false) {}

  void addTimedAction(const std::string& name, Duration firstDelay, Duration interval, Callback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.emplace(name, Action{std::move(callback), firstDelay});
  }
  void addMutableTimedAction(const std::string& name, Duration delay, Callback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.emplace(name, Action{std::move(callback), delay});
  }
  void reschedule(const std::string& name, Duration delay) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reschedules_.push_back({name, delay});
    auto it = actions_.find(name);
    if (it != actions_.end()) it->second.armed = delay;
  }

  // Runs the named action's callback; false for an unknown name. The
  // callback's arming is cleared first, as a one-shot firing does.
  bool fire(const std::string& name) {
    Callback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = actions_.find(name);
      if (it == actions_.end()) return false;
      it->second.armed = Duration::zero();
      callback = it->second.callback;
    }
    callback();
    return true;
  }

  bool hasAction(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return actions_.count(name) != 0;
  }
  // The delay the action was last armed with; 0 when disarmed or unknown.
  Duration armedDelay(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = actions_.find(name);
    return it == actions_.end() ? Duration::zero() : it->second.armed;
  }
  std::vector<Reschedule> reschedules() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reschedules_;
  }
  std::size_t rescheduleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reschedules_.size();
  }
  void clearReschedules() {
    std::lock_guard<std::mutex> lock(mutex_);
    reschedules_.clear();
  }

 private:
  struct Action {
    Callback callback;
    Duration armed;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Action> actions_;
  std::vector<Reschedule> reschedules_;
};

}  // namespace testing
}  // namespace zent
