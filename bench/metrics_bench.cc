// Cost of recording one value into each metric primitive, and of one roll-up
// of 5,000 registered metrics into a serialised metric-data body. Each result
// carries "x_baseline": its time per iteration over that of its named
// baseline (BM_Baseline_*), which runs beside it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "AppAgentMetricData.pb.h"
#include "agent/logger.h"
#include "bench_support.h"
#include "agent/metrics/metric_definition.h"
#include "agent/metrics/percentile_store.h"

namespace {

using namespace zent::agent;
using namespace zent::agent::metrics;
using Clock = std::chrono::steady_clock;

using zent::bench::SilentLogger;

// Static, so it outlives the metric definitions that the benchmarks create with it.
SilentLogger& silentLogger() {
  static SilentLogger logger;
  return logger;
}

constexpr int kRollUpMetrics = 5000;

// Baselines, measured once with the same clock as the runs they are compared
// with: nanoseconds per operation.
double baselineAddOneValueNs() {
  // The lambda runs when the function is first called, and later calls return the stored result.
  static const double ns = [] {
    constexpr std::int64_t kReps = 50'000'000;
    std::int64_t sum = 0;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < kReps; ++i) {
      sum += i;
      // Forces each partial sum to exist. Without it the compiler could replace the loop with a
      // closed formula, and the time per addition would come out near zero.
      benchmark::DoNotOptimize(sum);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

double plainLoopOver5000Doubles(std::vector<double>& values) {
  double total = 0;
  for (double v : values) total += v;
  return total;
}

double baselineAdd5000DoublesNs() {
  static const double ns = [] {
    std::vector<double> values(kRollUpMetrics, 1.5);
    constexpr int kReps = 20'000;
    const auto start = Clock::now();
    for (int i = 0; i < kReps; ++i) {
      // Giving out the array's address makes the compiler assume the values may have changed, so
      // it has to add them again on each repetition instead of reusing the first total.
      benchmark::DoNotOptimize(values.data());
      benchmark::DoNotOptimize(plainLoopOver5000Doubles(values));
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

// Divides the total by the iterations and then by the baseline: 10,000,000 ns over 1,000,000
// iterations is 10 ns, and against a baseline of 0.5 ns that reports 20. With no iterations or no
// positive baseline the counter is left out, which avoids a division by zero.
void reportRatio(benchmark::State& state, double elapsedNs, double baselineNs) {
  if (state.iterations() > 0 && baselineNs > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselineNs;
  }
}

void BM_Baseline_AddOneValue(benchmark::State& state) {
  std::int64_t sum = 0;
  std::int64_t v = 0;
  for (auto _ : state) {
    sum += ++v;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Baseline_AddOneValue);

// Records 1, 2, 3 and so on into one definition that is not rolled up during the run, so the time
// is that of add() alone. The aggregator type is the one setting that differs between the three
// callers.
void recordInto(benchmark::State& state, MetricAggregatorType type) {
  MetricDefinition definition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                              MetricHoleHandlingType::REGULAR_COUNTER, type, silentLogger());
  std::int64_t v = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    definition.add(++v);
    // Makes the compiler treat memory as read here, so the stores of one add() cannot be dropped
    // or merged with those of the next.
    benchmark::ClobberMemory();
  }
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baselineAddOneValueNs());
}

void BM_Record_Sum(benchmark::State& state) { recordInto(state, MetricAggregatorType::SUM); }
BENCHMARK(BM_Record_Sum);
void BM_Record_Average(benchmark::State& state) { recordInto(state, MetricAggregatorType::AVERAGE); }
BENCHMARK(BM_Record_Average);
void BM_Record_AdvancedAverage(benchmark::State& state) { recordInto(state, MetricAggregatorType::ADVANCED_AVERAGE); }
BENCHMARK(BM_Record_AdvancedAverage);

// A percentile metric takes its samples through its store (four percentiles,
// eleven estimator markers).
void BM_Record_Percentile(benchmark::State& state) {
  PercentileStore store({50, 90, 95, 99});
  std::int64_t v = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    // 7919 shares no factor with 1000, so each 1000 samples in a row hit every value from 0 to 999
    // once, in scattered order: 919, 838, 757 and so on. The estimator is therefore not fed a
    // sorted stream.
    store.add((++v * 7919) % 1000);
    benchmark::ClobberMemory();
  }
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baselineAddOneValueNs());
}
BENCHMARK(BM_Record_Percentile);

void BM_Baseline_Add5000Doubles(benchmark::State& state) {
  std::vector<double> values(kRollUpMetrics, 1.5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(values.data());
    benchmark::DoNotOptimize(plainLoopOver5000Doubles(values));
  }
}
BENCHMARK(BM_Baseline_Add5000Doubles);

// One minute's roll-up: 5,000 registered metrics (sums, averages and advanced
// averages), each with a sample, rolled into a metric-data request that is
// then serialised. Feeding the samples is not timed.
void BM_RollUp5000RegisteredMetrics(benchmark::State& state) {
  std::vector<std::unique_ptr<MetricDefinition>> definitions;
  const MetricAggregatorType kinds[] = {MetricAggregatorType::SUM, MetricAggregatorType::AVERAGE,
                                        MetricAggregatorType::ADVANCED_AVERAGE};
  // i % 3 deals the kinds out in turn, which gives 1667 sums, 1667 averages and 1666 advanced
  // averages.
  for (int i = 0; i < kRollUpMetrics; ++i) {
    definitions.push_back(std::make_unique<MetricDefinition>(
        MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL, MetricHoleHandlingType::REGULAR_COUNTER,
        kinds[i % 3], silentLogger()));
    // The id and the registered state are set by hand, since no registration takes place here. The
    // ids run from 100000 to 104999, so no two metrics share one.
    definitions.back()->metric().setId(100000 + i);
    definitions.back()->metric().setState(METRIC_REGISTERED);
  }
  std::string body;
  // Summed by hand over the timed part of each pass. A single start and end around the loop would
  // also count the feeding, which PauseTiming hides only from the library's own clock.
  double elapsedNs = 0;
  std::int64_t v = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // v runs on across passes, and 5000 % 977 is 115, so a metric's sample moves by 115 (modulo
    // 977) from one pass to the next instead of repeating.
    for (auto& d : definitions) d->add(++v % 977);
    state.ResumeTiming();
    const auto start = Clock::now();
    // A new request on each pass, so entries do not pile up from earlier ones. It is destroyed
    // after elapsedNs is updated, so freeing it is not part of the ratio. The body string lives
    // outside the loop and can reuse its buffer.
    zentrovalis::pb::Agent::MetricDataRequest request;
    request.set_nodeid(42);
    request.set_skewadjustedtimestamp(1700000000000);
    for (auto& d : definitions) d->rollUp(request);
    request.SerializeToString(&body);
    benchmark::DoNotOptimize(body.data());
    elapsedNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  reportRatio(state, elapsedNs, baselineAdd5000DoublesNs());
}
BENCHMARK(BM_RollUp5000RegisteredMetrics)->Unit(benchmark::kMicrosecond);

}  // namespace
