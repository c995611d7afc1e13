/*
 * Times the building of one log line from a format and two numbers, and beside it a DEBUG
 * statement given a logger that reports levels from INFO up as enabled. The gap between the two
 * shows what skipping the formatting saves.
 */
#include <benchmark/benchmark.h>

#include "agent/log.h"

namespace {

class NullLogger : public zent::agent::Logger {
 public:
  void configure(const std::string&) override {}
  bool isEnabled(const std::string&, zent::agent::LogLevel level) const override {
    return level >= zent::agent::LogLevel::INFO;
  }
  void log(const std::string&, zent::agent::LogLevel, const std::string& m) override {
    // Marks the text as used, so the compiler cannot drop the work that built it.
    benchmark::DoNotOptimize(m.data());
  }
  void onLoggingError(const std::string&) override {}
};

// Baseline for the guarded statement: the formatting cost of one line.
void BM_FormatLogLine(benchmark::State& state) {
  for (auto _ : state) {
    auto s = zent::agent::formatLog("Registration information received Node ID[%1%] Component ID[%2%]", 42LL, 7LL);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FormatLogLine);

void BM_GuardedDisabledStatement(benchmark::State& state) {
  NullLogger logger;
  for (auto _ : state) {
    ZENT_LOG(logger, zent::agent::kChannelAgent, zent::agent::LogLevel::DEBUG, "value %1%", 42);
  }
}
BENCHMARK(BM_GuardedDisabledStatement);

}  // namespace
