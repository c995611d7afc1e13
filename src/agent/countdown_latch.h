#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zent {
namespace agent {

// A counter that one thread waits on until others have counted it down to 0.
class CountdownLatch {
 public:
  explicit CountdownLatch(std::int32_t count = 0) : count_(count) {}
  CountdownLatch(const CountdownLatch&) = delete;
  CountdownLatch& operator=(const CountdownLatch&) = delete;

  // Adds 1 to the counter.
  void countUp();
  // Takes 1 from the counter and wakes the waiter.
  void countDown();
  // Waits until the counter is 0 or less, at most the timeout from now on the
  // monotonic clock; a timeout below 1 ms waits without limit. True when the
  // counter is 0 or less at the end.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::int32_t count_;
  std::mutex mutex_;
  std::condition_variable condition_;
};

}  // namespace agent
}  // namespace zent
