/*
 * Reads the wall clock and the process's CPU time as whole microseconds and hands them to
 * JavaScript as doubles, which hold integers exactly up to 2^53.
 */
#include "clocks.h"

#include <sys/resource.h>

#include <chrono>

namespace zent {
namespace profiler {

std::uint64_t wallClockMicros() {
  using namespace std::chrono;
  auto sinceEpoch = system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(duration_cast<microseconds>(sinceEpoch).count());
}

bool processCpuMicros(std::uint64_t& micros) {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    return false;
  }
  auto toMicros = [](const struct timeval& tv) {
    // Widened to 64 bits before multiplying; 2 s and 500 us give 2000500.
    return static_cast<std::uint64_t>(tv.tv_sec) * 1000000u + static_cast<std::uint64_t>(tv.tv_usec);
  };
  micros = toMicros(usage.ru_utime) + toMicros(usage.ru_stime);
  return true;
}

NAN_METHOD(Time) {
  info.GetReturnValue().Set(static_cast<double>(wallClockMicros()));
}

NAN_METHOD(CpuTime) {
  std::uint64_t micros = 0;
  // On failure no return value is set, so JavaScript sees undefined rather than 0.
  if (processCpuMicros(micros)) {
    info.GetReturnValue().Set(static_cast<double>(micros));
  }
}

}  // namespace profiler
}  // namespace zent
