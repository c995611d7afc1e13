#include "agent/countdown_latch.h"

#include <limits>

namespace zent {
namespace agent {

void CountdownLatch::countUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ < std::numeric_limits<std::int32_t>::max()) ++count_;
}

void CountdownLatch::countDown() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An action that keeps firing during the wait counts down more than once.
  if (count_ > std::numeric_limits<std::int32_t>::min()) --count_;
  condition_.notify_all();
}

bool CountdownLatch::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto done = [this] { return count_ <= 0; };
  if (timeout < std::chrono::milliseconds(1)) {
    condition_.wait(lock, done);
    return true;
  }
  return condition_.wait_until(lock, std::chrono::steady_clock::now() + timeout, done);
}

}  // namespace agent
}  // namespace zent
