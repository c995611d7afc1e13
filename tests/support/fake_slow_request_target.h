#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app_agent/snapshots/slow_request_target.h"

namespace zent {
namespace testing {

// A transaction in flight as the slow-request timer sees it: fixed threshold
// and start time, a settable answer to requestSlowSnapshot (or an exception),
// and a record of the calls and of the thread its destructor ran on.
class FakeSlowRequestTarget : public agent::SlowRequestTarget {
 public:
  FakeSlowRequestTarget(std::int64_t thresholdMillis, std::int64_t startMillis, std::string identity = "ctx")
      : threshold_(thresholdMillis), start_(startMillis), identity_(std::move(identity)) {}
  ~FakeSlowRequestTarget() override {
    if (onDestroyed) onDestroyed(std::this_thread::get_id());
  }

  std::int64_t slowThreshold() const override { return threshold_; }
  std::int64_t getStartTime() const override { return start_; }
  std::string logIdentity() const override { return identity_; }
  bool requestSlowSnapshot() override {
    requests.fetch_add(1);
    if (onRequest) onRequest(*this);
    if (throwOnRequest) throw std::runtime_error("snapshot failure");
    return startsSnapshot;
  }
  agent::BusinessTransactionContext* businessTransactionContext() override {
    return reinterpret_cast<agent::BusinessTransactionContext*>(this);
  }

  // Called with the destroying thread's id.
  std::function<void(std::thread::id)> onDestroyed;
  // Called at each requestSlowSnapshot, before it answers.
  std::function<void(FakeSlowRequestTarget&)> onRequest;
  bool startsSnapshot = true;
  bool throwOnRequest = false;
  std::atomic<int> requests{0};

 private:
  std::int64_t threshold_;
  std::int64_t start_;
  std::string identity_;
};

}  // namespace testing
}  // namespace zent
