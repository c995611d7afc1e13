#pragma once

// A small lock for very short critical sections (swapping or copying a
// shared pointer), shared by holders of configuration that several threads
// read.

#include <atomic>
#include <thread>

namespace zent {
namespace agent {

// A test-and-set lock that busy-waits a few rounds and then yields the
// processor between attempts, so a holder that was preempted gets to run.
// Meets the Lockable requirements (std::lock_guard works with it).
class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept {
    int spins = 0;
    while (flag_.test_and_set(std::memory_order_acquire)) {
      if (++spins >= kSpinsBeforeYield) {
        std::this_thread::yield();
        spins = 0;
      }
    }
  }
  bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 64;
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace agent
}  // namespace zent
