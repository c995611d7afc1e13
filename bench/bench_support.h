#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "agent/logger.h"

namespace zent {
namespace bench {

// A logger with every level off: what a production logger costs on a hot path
// whose lines are all disabled.
class SilentLogger : public agent::Logger {
 public:
  // Every level is off, as the floor says: log statements cost what they
  // cost under a production logger with their level switched off.
  SilentLogger() { setLevelFloor(static_cast<agent::LogLevel>(agent::kNumLogLevels)); }
  void configure(const std::string&) override {}
  bool isEnabled(const std::string&, agent::LogLevel) const override { return false; }
  void log(const std::string&, agent::LogLevel, const std::string&) override {}
  void onLoggingError(const std::string&) override {}
};

using BenchClock = std::chrono::steady_clock;

inline double nanosPerIteration(BenchClock::duration elapsed, benchmark::IterationCount n) {
  return n ? std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(n) : 0.0;
}

// Times n runs of a default-constructed Baseline's call operator.
template <typename Baseline>
double baselineNanos(benchmark::IterationCount n) {
  Baseline body;
  const auto start = BenchClock::now();
  for (benchmark::IterationCount i = 0; i < n; ++i) body();
  return nanosPerIteration(BenchClock::now() - start, n);
}

// Sets the house counter "x_baseline": the measured time per iteration over
// the named baseline's, run as many times right after the timed loop.
template <typename Baseline>
void setRatio(benchmark::State& state, BenchClock::duration own) {
  const double base = baselineNanos<Baseline>(state.iterations());
  state.counters["x_baseline"] = base > 0 ? nanosPerIteration(own, state.iterations()) / base : 0.0;
}

}  // namespace bench
}  // namespace zent
