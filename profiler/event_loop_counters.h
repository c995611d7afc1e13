#pragma once

#include <nan.h>

#include <cstdint>

namespace zent {
namespace profiler {

// Event-loop timing, measured by a prepare and a check hook on the default
// loop. The lag of a hook is how far the high-resolution clock has moved past
// the loop's cached time of the current turn, in whole milliseconds. Node.js
// refreshes that cached time whenever JavaScript schedules a timer, so a turn
// that blocks and then sets a timer shows only the lag after the timer call.
//
// Counters, in order: turns seen by the check hook, smallest check lag (0
// counts as unset), largest check lag, sum of check lags, and the sum of the
// amounts by which the check lag exceeds the prepare lag of the same turn.
// All wrap at 2^32. Plain words: both hooks and both readers run on the
// JavaScript thread.
class EventLoopCounters {
 public:
  static constexpr int kCount = 5;

  // Folds one turn's prepare-phase and check-phase lag into the counters.
  void onPrepare(std::uint32_t lag) { prepareLag_ = lag; }
  void onCheck(std::uint32_t lag);

  void reset();
  std::uint32_t operator[](int i) const { return counters_[i]; }

 private:
  std::uint32_t counters_[kCount] = {0, 0, 0, 0, 0};
  std::uint32_t prepareLag_ = 0;
};

// Starts the two hooks (once per process; later calls do nothing). The hooks
// are unreferenced, so they never keep the process alive, and are never
// stopped: the handles are static and live until the process ends.
void startEventLoopHooks();

// Signature: getEventLoopInfo(): {0: turns, 1: min, 2: max, 3: sum, 4: excess}
NAN_METHOD(GetEventLoopInfo);

// Signature: resetEventLoopInfo(): undefined
NAN_METHOD(ResetEventLoopInfo);

}  // namespace profiler
}  // namespace zent
