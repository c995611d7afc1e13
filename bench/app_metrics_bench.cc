// Cost of recording one finished request into its business-transaction, tier
// and application metric containers (calls, response time, errors and the
// user-experience class; the transaction's 95th percentile included), and of
// one exit call into its backend's containers. The containers are registered
// before timing starts. Each result carries "x_baseline": its time per
// iteration over that of BM_Baseline_AppMetrics_PlainCounters, which updates
// the same number of plain sum/count/min/max counters and runs beside it.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "agent/logger.h"
#include "bench_support.h"
#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"
#include "app_agent/metrics/app_metrics.h"
#include "app_agent/metrics/backend_metrics.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/metrics/tier_metrics.h"

namespace {

using namespace zent::agent;
using namespace zent::agent::metrics;
using Clock = std::chrono::steady_clock;

using zent::bench::SilentLogger;

class BenchAgentState : public AgentState {
 public:
  explicit BenchAgentState(Logger& logger) : AgentState(std::make_unique<http::AgentControllerSession>(), logger) {
    nodeIdentity().componentId = 7;
    setInitialConfigUpdateReceived(true);
  }
  void collectMetricContainers(std::vector<MetricContainer*>& containers) override {}
};

class BenchTransaction : public BusinessTransactionInfo {
 public:
  explicit BenchTransaction(MetricRegistry& registry) : registry_(&registry) {}
  std::int64_t getId() const override { return 12; }
  bool hasBtId() const override { return true; }
  std::int64_t federatedApplicationId() const override { return 0; }
  std::int64_t federatedComponentId() const override { return 0; }
  MetricRegistry& metricRegistry() const override { return *registry_; }

 private:
  MetricRegistry* registry_;
};

class BenchBackend : public BackendInfo {
 public:
  explicit BenchBackend(MetricRegistry& registry) : registry_(&registry) {}
  BackendState state() const override { return BackendState::REGISTERED; }
  bool hasBackendId() const override { return true; }
  std::string destination(const std::string&, const std::string& componentFormat, const std::string&,
                          const std::string&) const override {
    return componentFormat + "31";
  }
  std::string effectiveExitType() const override { return "DB"; }
  const std::string& displayName() const override { return name_; }
  MetricRegistry& metricRegistry() const override { return *registry_; }

 private:
  MetricRegistry* registry_;
  std::string name_ = "orders-db";
};

// What the recording updates, as plain counters: per container calls,
// errors and response time (sum, count, min, max, current) and one
// user-experience count; the percentile estimator is not mirrored.
struct PlainCounters {
  std::int64_t calls = 0, callSamples = 0, errors = 0, errorSamples = 0;
  std::int64_t timeSum = 0, timeCount = 0, timeMin = std::numeric_limits<std::int64_t>::max(), timeMax = 0,
               timeCurrent = 0;
  std::int64_t slow = 0;

  void record(std::int64_t ms) {
    calls += 1;
    ++callSamples;
    timeSum += ms;
    ++timeCount;
    if (ms < timeMin) timeMin = ms;
    if (ms > timeMax) timeMax = ms;
    timeCurrent = ms;
    errors += 1;
    ++errorSamples;
    slow += 1;
  }
};

void plainRecord(PlainCounters (&counters)[3], std::int64_t ms) {
  for (auto& c : counters) c.record(ms);
}

double baselinePlainCountersNs() {
  static const double ns = [] {
    PlainCounters counters[3];
    constexpr std::int64_t kReps = 20'000'000;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < kReps; ++i) {
      plainRecord(counters, i % 977);
      benchmark::DoNotOptimize(counters);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

void reportRatio(benchmark::State& state, double elapsedNs) {
  if (state.iterations() > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselinePlainCountersNs();
  }
}

void BM_Baseline_AppMetrics_PlainCounters(benchmark::State& state) {
  PlainCounters counters[3];
  std::int64_t i = 0;
  for (auto _ : state) {
    plainRecord(counters, ++i % 977);
    benchmark::DoNotOptimize(counters);
  }
}
BENCHMARK(BM_Baseline_AppMetrics_PlainCounters);

// One finished request: what the transaction's stop records into the
// transaction's, the tier's and the application's containers.
void BM_AppMetrics_RecordFinishedRequest(benchmark::State& state) {
  SilentLogger logger;
  BenchAgentState agentState(logger);
  BenchTransaction transaction(agentState.metricRegistry());
  BTMetrics bt(transaction, BTMetricsKey{});
  TierMetrics tier(agentState.metricRegistry(), -1);
  AppMetrics app(agentState.metricRegistry());
  std::int64_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const std::int64_t ms = ++i % 977;
    bt.recordCall(ms);
    bt.recordErrors(1);
    bt.recordRequestClass(1);
    tier.recordCall(ms);
    tier.recordErrors(1);
    tier.recordRequestClass(1);
    app.recordCall(ms);
    app.recordErrors(1);
    app.recordRequestClass(1);
    benchmark::ClobberMemory();
  }
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
}
BENCHMARK(BM_AppMetrics_RecordFinishedRequest);

// One finished exit call with an error, into the backend's containers of no
// category and of its category, each with the tier entry of its thread task.
void BM_AppMetrics_RecordExitCallIntoBackend(benchmark::State& state) {
  SilentLogger logger;
  BenchAgentState agentState(logger);
  BenchBackend backend(agentState.metricRegistry());
  BackendMetrics all(NUM_METRIC_CATEGORIES, backend);
  BackendMetrics read(READ, backend);
  std::int64_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const std::int64_t ms = ++i % 977;
    all.recordCall(ms, 9);
    all.recordErrors(1, 9);
    read.recordCall(ms, 9);
    read.recordErrors(1, 9);
    benchmark::ClobberMemory();
  }
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
}
BENCHMARK(BM_AppMetrics_RecordExitCallIntoBackend);

}  // namespace
