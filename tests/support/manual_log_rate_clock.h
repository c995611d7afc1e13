#pragma once

#include <atomic>
#include <cstdint>

#include "agent/log_rate_limit.h"

namespace zent {
namespace testing {

// While alive, the log rate limits read this clock, which the test sets (in
// milliseconds, starting at 0). One at a time.
class ManualLogRateClock {
 public:
  ManualLogRateClock() {
    now_.store(0);
    agent::setLogRateClock(&read);
  }
  ~ManualLogRateClock() { agent::setLogRateClock(nullptr); }
  ManualLogRateClock(const ManualLogRateClock&) = delete;
  ManualLogRateClock& operator=(const ManualLogRateClock&) = delete;

  void set(std::int64_t millis) { now_.store(millis); }

 private:
  static std::int64_t read() { return now_.load(); }
  static inline std::atomic<std::int64_t> now_{0};
};

}  // namespace testing
}  // namespace zent
