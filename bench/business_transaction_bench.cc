// What a business transaction pays at a request's stop, printed beside a
// named baseline measured in the same run: the counter "x_baseline" is the
// benchmark's time per iteration divided by its baseline's.
//   BM_BusinessTransaction_RecordRequest  vs  BM_Baseline_HeldContainersRecord
// The request continues an upstream transaction over a one-hop chain and made
// one exit call to a registered backend: the transaction files the exit call
// (records on file), adds the response-time sample and records the request
// into the container of its upstream key, found by key. The baseline records
// the same sample and call into containers it already holds.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "TransactionMonitor.pb.h"
#include "app_agent/backends/backend.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/snapshots/response_time_statistics.h"
#include "app_agent/transactions/business_transaction.h"
#include "bench_support.h"
#include "support/fake_transaction_sources.h"

namespace {

using namespace zent::agent;
using zent::bench::SilentLogger;
using zent::bench::nanosPerIteration;
using zent::bench::setRatio;
using Clock = zent::bench::BenchClock;

// Everything a transaction reaches, with a registered transaction and backend.
struct Setup {
  Setup() : state(logger), registry(state) {
    auto record = std::make_unique<BusinessTransactionRecord>();
    record->set_internalname("Checkout");
    record->set_entrypointtype("NODEJS_WEB");
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(5);
    transaction = std::make_unique<BusinessTransaction>(registry, std::move(record), false);
    transaction->setRegistrationState(1);
    BTRequestThresholds thresholds;
    thresholds.mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
    thresholds.mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(300);
    thresholds.mutable_startingnodeextremelyslowthreshold()->set_evaluationtype("STATIC");
    thresholds.mutable_startingnodeextremelyslowthreshold()->set_staticthresholdinmillis(400);
    transaction->setThresholds(thresholds);
    transaction->updateThresholdsFromStatistics();

    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("inventory");
    info->mutable_resolutioninfo()->set_exitpointtype("HTTP");
    backend = std::make_unique<Backend>(logger, registry.metricRegistry(), 1, std::move(info), false);
    Backend::UnresolvedBackendCallInfo answer(backend->info());
    answer.mutable_parent()->set_id(42);
    backend->update(answer, BackendState::REGISTERED);
    chain.push_back({"frontend", "", "HTTP", {}});
  }
  ~Setup() { transaction.reset(); }

  SilentLogger logger;
  zent::testing::TestAppAgentState state;
  zent::testing::FakeRegistryServices registry;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<BusinessTransaction> transaction;
  std::vector<metrics::MetricPathHop> chain;
};

// The baseline's body: the same sample and call into held containers.
struct HeldContainers {
  HeldContainers() : held(*setup.transaction, key()), statistics(setup.logger) {}
  metrics::BTMetricsKey key() const {
    metrics::BTMetricsKey k;
    k.appId = 8;
    k.continuing = true;
    k.exitChain = setup.chain;
    return k;
  }
  void operator()() {
    statistics.addSample(ms);
    held.recordCall(ms);
    held.recordRequestClass(0);
    ms = ms == 120 ? 130 : 120;
  }

  Setup setup;
  metrics::BTMetrics held;
  ResponseTimeStatistics statistics;
  std::int64_t ms = 120;
};

double baselineNanos(benchmark::IterationCount n) {
  HeldContainers body;
  const auto start = Clock::now();
  for (benchmark::IterationCount i = 0; i < n; ++i) body();
  benchmark::DoNotOptimize(body.held.callCount());
  return nanosPerIteration(Clock::now() - start, n);
}

void BM_Baseline_HeldContainersRecord(benchmark::State& state) {
  HeldContainers body;
  for (auto _ : state) body();
  benchmark::DoNotOptimize(body.held.callCount());
  state.counters["x_baseline"] = 1.0;
}
BENCHMARK(BM_Baseline_HeldContainersRecord);

void BM_BusinessTransaction_RecordRequest(benchmark::State& state) {
  Setup setup;
  BusinessTransaction& bt = *setup.transaction;
  const UpstreamIdentity upstream{8, true, false, false, setup.chain};
  bt.addExitCall(*setup.backend, metrics::READ, -1, setup.chain, true);
  std::int64_t ms = 120;
  const auto start = Clock::now();
  for (auto _ : state) {
    bt.addExitCall(*setup.backend, metrics::READ, -1, setup.chain, true);
    bt.recordResponseTime(ms);
    bt.recordMetrics(upstream, ms, 0, -1);
    ms = ms == 120 ? 130 : 120;
  }
  const auto own = Clock::now() - start;
  const double base = baselineNanos(state.iterations());
  state.counters["x_baseline"] = base > 0 ? nanosPerIteration(own, state.iterations()) / base : 0.0;
}
BENCHMARK(BM_BusinessTransaction_RecordRequest);

}  // namespace
