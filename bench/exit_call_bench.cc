// Per exit call (JavaScript thread):
// - its life: built, two identifying properties, started (header from the
//   owner double), stopped, metrics reported on a registered backend, beside
//   BM_Baseline_ExitCall_BackendMetricsRecordCall, one
//   BackendMetrics::recordCall;
// - setDetails on a database statement (masked), beside
//   BM_Baseline_ExitCall_LowerCasedCopy, a lower-cased copy of the statement.
// Results carry "x_baseline": time per iteration over that of their baseline
// in the same run.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "DTOProtocolBuffers.pb.h"
#include "app_agent/backends/backend.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/metrics/backend_metrics.h"
#include "bench_support.h"
#include "support/fake_exit_call_owner.h"
#include "support/test_agent_state.h"

namespace {

using namespace zent::agent;
using Clock = std::chrono::steady_clock;

const std::string kStatement =
    "SELECT o.id, o.total FROM orders o WHERE o.customer = 'alice' AND o.total > 100.50 ORDER BY o.id LIMIT 20";

// Member order matters: the logger comes first because the state and filters are constructed from
// it, and the owner receives the address of the filters. The backend, built from the logger and
// the state's metric registry, comes last and so releases its reference first.
struct Setup {
  Setup() : state(logger), filters(logger), owner(&filters) {
    // The owner double has a capturing logger of its own, apart from the silent one; the FATAL
    // minimum is meant to keep lesser messages out of the timed loops.
    owner.capturingLogger().setMinLevel(LogLevel::FATAL);
    state.nodeIdentity().componentId = 7;
    state.setInitialConfigUpdateReceived(true);
    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("orders-db");
    info->mutable_resolutioninfo()->set_exitpointtype("DB");
    backend = std::make_shared<Backend>(logger, state.metricRegistry(), 0, std::move(info), false);
    // Starts from the backend's own information, since the local pointer was moved from above.
    // Only the parent id is added before the update to REGISTERED, so display name and exit point
    // type stay as they were.
    Backend::UnresolvedBackendCallInfo registered(backend->info());
    registered.mutable_parent()->set_id(42);
    backend->update(registered, BackendState::REGISTERED);
  }

  zent::bench::SilentLogger logger;
  zent::testing::TestAgentState state;
  DataFilterSet filters;
  zent::testing::FakeExitCallOwner owner;
  std::shared_ptr<Backend> backend;
};

void reportRatio(benchmark::State& state, Clock::time_point start, double baselineNs) {
  const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  // Elapsed time and baseline are both in nanoseconds, so the counter is a plain factor. It is
  // left out when no iteration ran.
  if (state.iterations() > 0) state.counters["x_baseline"] = elapsed / state.iterations() / baselineNs;
}

double baselineRecordCallNs() {
  static const double ns = [] {
    Setup setup;
    // The reference does not keep the metrics alive by itself, so setup has to outlive the loop.
    metrics::BackendMetrics& metrics = *setup.backend->metricsFor(metrics::NUM_METRIC_CATEGORIES);
    // One recordCall is very short, and the large count makes the two clock reads negligible in
    // the mean.
    constexpr std::int64_t kReps = 5'000'000;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < kReps; ++i) {
      // Times cycle through 0 to 976, so the compiler cannot reduce the loop to one constant
      // value. ClobberMemory then makes each call's writes count as observed, which stops them
      // from being merged across repetitions.
      metrics.recordCall(i % 977);
      benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

void BM_Baseline_ExitCall_BackendMetricsRecordCall(benchmark::State& state) {
  Setup setup;
  metrics::BackendMetrics& metrics = *setup.backend->metricsFor(metrics::NUM_METRIC_CATEGORIES);
  std::int64_t i = 0;
  for (auto _ : state) {
    metrics.recordCall(++i % 977);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Baseline_ExitCall_BackendMetricsRecordCall);

void BM_ExitCall_Life(benchmark::State& state) {
  Setup setup;
  const auto start = Clock::now();
  for (auto _ : state) {
    // Construction and destruction both fall inside the iteration, so the figure covers a whole
    // life. Only the setup, with its registered backend, is shared between iterations.
    ExitCall call(setup.owner, ExitCallKind::SYNCHRONOUS, "DB", "postgres", "", false, "", -1);
    call.addIdentifyingProperty("Host", "orders.internal");
    call.addIdentifyingProperty("Port", "5432");
    // Attached before start, so the call already has its backend when it is started, stopped and
    // finally reports.
    call.setBackend(setup.backend);
    call.start();
    call.stop();
    call.reportMetrics();
    benchmark::DoNotOptimize(call.outgoingHeader().data());
  }
  reportRatio(state, start, baselineRecordCallNs());
}
BENCHMARK(BM_ExitCall_Life);

std::string lowerCopy(const std::string& text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

double baselineLowerCopyNs() {
  static const double ns = [] {
    constexpr int kReps = 1'000'000;
    const auto start = Clock::now();
    for (int i = 0; i < kReps; ++i) benchmark::DoNotOptimize(lowerCopy(kStatement));
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

void BM_Baseline_ExitCall_LowerCasedCopy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lowerCopy(kStatement));
}
BENCHMARK(BM_Baseline_ExitCall_LowerCasedCopy);

void BM_ExitCall_SetDetailsDbStatement(benchmark::State& state) {
  Setup setup;
  // One call serves all iterations and is never started, which leaves setDetails and the reading
  // of its result as the timed work.
  ExitCall call(setup.owner, ExitCallKind::SYNCHRONOUS, "DB", "postgres", "", false, "", -1);
  const auto start = Clock::now();
  for (auto _ : state) {
    call.setDetails(kStatement);
    benchmark::DoNotOptimize(call.details().data());
  }
  reportRatio(state, start, baselineLowerCopyNs());
}
BENCHMARK(BM_ExitCall_SetDetailsDbStatement);

}  // namespace
