// Cost of feeding one stopped exit call with a snapshot GUID into an
// existing top-summary-statistics entry, and of counting errors into a
// registered diagnostic data item's container. Each result carries
// "x_baseline": its time per iteration over that of its named baseline
// (BM_Baseline_*), which runs beside it: for the exit call, updating the same
// count, minimum, maximum and total in a struct found once; for the errors,
// a bare MetricDefinition::add.

#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/metrics/metric_definition.h"
#include "app_agent/metrics/diagnostic_metric.h"
#include "app_agent/top_summary_stats_collector.h"
#include "bench_support.h"
#include "support/metric_source_fakes.h"
#include "support/test_agent_state.h"

namespace {

using namespace zent::agent;
using namespace zent::agent::metrics;
using Clock = std::chrono::steady_clock;

using zent::bench::SilentLogger;
using zent::testing::FakeBackend;
using zent::testing::FakeDiagnosticData;
using zent::testing::FakeExitCall;
using zent::testing::TestAgentState;

SilentLogger& silentLogger() {
  static SilentLogger logger;
  return logger;
}

void reportRatio(benchmark::State& state, double elapsedNs, double baselineNs) {
  if (state.iterations() > 0 && baselineNs > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselineNs;
  }
}

double sinceNs(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// What the collector updates for a call into an existing entry.
struct PlainEntry {
  std::int64_t count = 0, minTime = 0, maxTime = 0, total = 0;

  void add(std::int64_t ms) {
    count += 1;
    total += ms;
    if (ms > maxTime) {
      maxTime = ms;
    } else if (ms < minTime) {
      minTime = ms;
    }
  }
};

double baselinePlainEntryNs() {
  static const double ns = [] {
    PlainEntry entry;
    PlainEntry* found = &entry;
    constexpr std::int64_t kReps = 50'000'000;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < kReps; ++i) {
      found->add(50 + i % 977);
      benchmark::DoNotOptimize(found);
    }
    return sinceNs(start) / kReps;
  }();
  return ns;
}

double baselineDefinitionAddNs() {
  static const double ns = [] {
    MetricDefinition definition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::COLLECTIVE,
                                MetricHoleHandlingType::RATE_COUNTER, MetricAggregatorType::SUM, silentLogger());
    constexpr std::int64_t kReps = 50'000'000;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < kReps; ++i) {
      definition.add(1);
      benchmark::ClobberMemory();
    }
    return sinceNs(start) / kReps;
  }();
  return ns;
}

void BM_Baseline_TopSummary_PlainEntry(benchmark::State& state) {
  PlainEntry entry;
  PlainEntry* found = &entry;
  std::int64_t i = 0;
  for (auto _ : state) {
    found->add(50 + ++i % 977);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Baseline_TopSummary_PlainEntry);

// A stopped HTTP call to a registered backend, into the entry its earlier
// calls made, with the snapshot GUID the entry already holds.
void BM_TopSummary_RecordExitCall(benchmark::State& state) {
  TestAgentState agentState(silentLogger());
  TopSummaryStatsCollector collector(agentState);
  FakeBackend backend(agentState.metricRegistry());
  backend.registered(123);
  backend.name = "orders-service";
  FakeExitCall call(&backend, 60);
  const std::string guid = "6f1c2a4e-8d0b-4c3f-9a57-1e2d3c4b5a69";
  collector.recordExitCall(&guid, call);
  std::int64_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    call.ms = 50 + ++i % 977;
    collector.recordExitCall(&guid, call);
    benchmark::ClobberMemory();
  }
  reportRatio(state, sinceNs(start), baselinePlainEntryNs());
}
BENCHMARK(BM_TopSummary_RecordExitCall);

void BM_Baseline_DiagnosticMetric_DefinitionAdd(benchmark::State& state) {
  MetricDefinition definition(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::COLLECTIVE,
                              MetricHoleHandlingType::RATE_COUNTER, MetricAggregatorType::SUM, silentLogger());
  for (auto _ : state) {
    definition.add(1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Baseline_DiagnosticMetric_DefinitionAdd);

// An ERROR item with its id, registered by its first record before timing.
void BM_DiagnosticMetric_RecordErrors(benchmark::State& state) {
  TestAgentState agentState(silentLogger());
  FakeDiagnosticData item(DiagnosticDataType::ERROR, 42);
  auto metrics = makeDiagnosticMetric(agentState.metricRegistry(), item);
  metrics->recordErrors(1);
  const auto start = Clock::now();
  for (auto _ : state) {
    metrics->recordErrors(1);
    benchmark::ClobberMemory();
  }
  reportRatio(state, sinceNs(start), baselineDefinitionAddNs());
}
BENCHMARK(BM_DiagnosticMetric_RecordErrors);

}  // namespace
