// The cost of the logger's cheap check and of one written line, each printed
// beside a named baseline measured in the same run: the counter "x_baseline"
// is the benchmark's time per iteration divided by its baseline's.
//   BM_IsEnabledDisabledLevel  vs  BM_Baseline_ChannelHashLookup
//     (a level that one channel's sink would take: the channel is looked up)
//   BM_IsEnabledBelowEveryLevel  vs  BM_Baseline_ChannelHashLookup
//     (TRACE under sinks at INFO and above, the usual configuration)
//   BM_LogLineToFile           vs  BM_Baseline_StdioLineWithFlush

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include <boost/filesystem.hpp>

#include "agent/default_logger.h"
#include "bench_support.h"

namespace {

using zent::agent::DefaultLogger;
using zent::agent::LogLevel;
using zent::bench::setRatio;
using Clock = zent::bench::BenchClock;

const std::string kChannel = "agent";
const std::string kLine = "Registration information received Node ID[42] Component ID[7] Application ID[3]";

// A scratch directory for the file sinks, removed at exit.
const std::string& scratchDirectory() {
  static const std::string dir = [] {
    auto path = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zent_bench_%%%%%%%%");
    boost::filesystem::create_directories(path);
    std::atexit([] { boost::filesystem::remove_all(scratchDirectory()); });
    return path.string();
  }();
  return dir;
}

std::string fileSinkConfiguration() {
  return R"({"logfiles": [{"root_directory": ")" + scratchDirectory() +
         R"(", "filename": "bench_%N.log", "max_size": 100000000, "max_files": 2}, )"
         R"({"outputType": "console", "channel": "nothing-here", "level": "DEBUG"}]})";
}

// Baseline bodies, shared by the baseline benchmarks and the ratio counters.
struct HashLookup {
  std::unordered_map<std::string, LogLevel> table{{"nothing-here", LogLevel::DEBUG}};
  void operator()() {
    auto it = table.find(kChannel);
    benchmark::DoNotOptimize(it);
    benchmark::ClobberMemory();
  }
};

struct StdioLine {
  FILE* file = std::fopen((scratchDirectory() + "/stdio.log").c_str(), "a");
  ~StdioLine() { std::fclose(file); }
  void operator()() {
    std::fprintf(file, "2026-01-01 00:00:00.000000| INFO|%s| %s\n", kChannel.c_str(), kLine.c_str());
    std::fflush(file);
  }
};

void BM_Baseline_ChannelHashLookup(benchmark::State& state) {
  HashLookup body;
  for (auto _ : state) body();
}
BENCHMARK(BM_Baseline_ChannelHashLookup);

void BM_IsEnabledDisabledLevel(benchmark::State& state) {
  DefaultLogger logger(fileSinkConfiguration());
  const auto start = Clock::now();
  for (auto _ : state) {
    bool enabled = logger.isEnabled(kChannel, LogLevel::DEBUG);
    benchmark::DoNotOptimize(enabled);
    benchmark::ClobberMemory();
  }
  setRatio<HashLookup>(state, Clock::now() - start);
}
BENCHMARK(BM_IsEnabledDisabledLevel);

void BM_IsEnabledBelowEveryLevel(benchmark::State& state) {
  DefaultLogger logger(R"({"logfiles": [{"root_directory": ")" + scratchDirectory() +
                       R"(", "filename": "bench_%N.log", "max_size": 100000000, "max_files": 2}]})");
  const auto start = Clock::now();
  for (auto _ : state) {
    bool enabled = logger.isEnabled(kChannel, LogLevel::TRACE);
    benchmark::DoNotOptimize(enabled);
    benchmark::ClobberMemory();
  }
  setRatio<HashLookup>(state, Clock::now() - start);
}
BENCHMARK(BM_IsEnabledBelowEveryLevel);

void BM_Baseline_StdioLineWithFlush(benchmark::State& state) {
  StdioLine body;
  for (auto _ : state) body();
}
BENCHMARK(BM_Baseline_StdioLineWithFlush);

void BM_LogLineToFile(benchmark::State& state) {
  DefaultLogger logger(fileSinkConfiguration());
  const auto start = Clock::now();
  for (auto _ : state) logger.log(kChannel, LogLevel::INFO, kLine);
  setRatio<StdioLine>(state, Clock::now() - start);
}
BENCHMARK(BM_LogLineToFile);

}  // namespace
