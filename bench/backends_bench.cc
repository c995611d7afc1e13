// Per exit call:
// - building its four identifying properties from mixed-case names, then the
//   hash and the equality the backend lookup asks for, beside
//   BM_Baseline_Backends_StringMap, which does the same with a
//   std::map<std::string, std::string> of the same pairs (names kept as
//   given, hashed with the same hash_combine);
// - recording it with a category on its backend (overall and category
//   metrics), beside BM_Baseline_Backends_BackendMetricsRecordCall, one
//   BackendMetrics::recordCall on its own.
// Results carry "x_baseline": time per iteration over that of their baseline
// in the same run. The metrics are registered before timing starts.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/container_hash/hash.hpp>

#include "DTOProtocolBuffers.pb.h"
#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"
#include "app_agent/backends/backend.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/metrics/backend_metrics.h"
#include "bench_support.h"
#include "support/test_agent_state.h"

namespace {

using namespace zent::agent;
using Clock = std::chrono::steady_clock;

const std::string kNames[4] = {"Host", "port", "Database", "Vendor"};
const std::string kValues[4] = {"orders.internal", "5432", "orders", "postgresql"};

std::size_t hashMap(const std::map<std::string, std::string>& map) {
  std::size_t seed = 0;
  for (const auto& pair : map) {
    boost::hash_combine(seed, pair.first);
    boost::hash_combine(seed, pair.second);
  }
  return seed;
}

void stringMapOnce(const std::map<std::string, std::string>& known) {
  std::map<std::string, std::string> map;
  for (int i = 0; i < 4; ++i) map.emplace(kNames[i], kValues[i]);
  benchmark::DoNotOptimize(hashMap(map));
  benchmark::DoNotOptimize(map == known);
}

double baselineStringMapNs() {
  static const double ns = [] {
    std::map<std::string, std::string> known;
    for (int i = 0; i < 4; ++i) known.emplace(kNames[i], kValues[i]);
    constexpr int kReps = 1'000'000;
    const auto start = Clock::now();
    for (int i = 0; i < kReps; ++i) stringMapOnce(known);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

void reportRatio(benchmark::State& state, double elapsedNs, double baselineNs) {
  if (state.iterations() > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselineNs;
  }
}

void BM_Baseline_Backends_StringMap(benchmark::State& state) {
  std::map<std::string, std::string> known;
  for (int i = 0; i < 4; ++i) known.emplace(kNames[i], kValues[i]);
  for (auto _ : state) stringMapOnce(known);
}
BENCHMARK(BM_Baseline_Backends_StringMap);

void BM_Backends_IdentifyingPropertiesBuildHashCompare(benchmark::State& state) {
  IdentifyingProperties known;
  for (int i = 0; i < 4; ++i) known.set(kNames[i], kValues[i]);
  const auto start = Clock::now();
  for (auto _ : state) {
    IdentifyingProperties properties;
    for (int i = 0; i < 4; ++i) properties.set(kNames[i], kValues[i]);
    benchmark::DoNotOptimize(hash_value(properties));
    benchmark::DoNotOptimize(properties == known);
  }
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baselineStringMapNs());
}
BENCHMARK(BM_Backends_IdentifyingPropertiesBuildHashCompare);

// A registered backend with its id, in an agent state past its first
// configuration answer.
struct RegisteredBackend {
  RegisteredBackend() : state(logger) {
    state.nodeIdentity().componentId = 7;
    state.setInitialConfigUpdateReceived(true);
    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("orders-db");
    info->mutable_resolutioninfo()->set_exitpointtype("DB");
    backend = std::make_unique<Backend>(logger, state.metricRegistry(), 0, std::move(info), false);
    Backend::UnresolvedBackendCallInfo registered(backend->info());
    registered.mutable_parent()->set_id(42);
    backend->update(registered, BackendState::REGISTERED);
  }

  zent::bench::SilentLogger logger;
  zent::testing::TestAgentState state;
  std::unique_ptr<Backend> backend;
};

double baselineRecordCallNs() {
  static const double ns = [] {
    RegisteredBackend setup;
    metrics::BackendMetrics& metrics = *setup.backend->metricsFor(metrics::NUM_METRIC_CATEGORIES);
    constexpr std::int64_t kReps = 5'000'000;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < kReps; ++i) {
      metrics.recordCall(i % 977, 9);
      benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

void BM_Baseline_Backends_BackendMetricsRecordCall(benchmark::State& state) {
  RegisteredBackend setup;
  metrics::BackendMetrics& metrics = *setup.backend->metricsFor(metrics::NUM_METRIC_CATEGORIES);
  std::int64_t i = 0;
  for (auto _ : state) {
    metrics.recordCall(++i % 977, 9);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Baseline_Backends_BackendMetricsRecordCall);

void BM_Backends_RecordExitCallWithCategory(benchmark::State& state) {
  RegisteredBackend setup;
  Backend& backend = *setup.backend;
  backend.recordExitCall(metrics::READ, 1, false, 9);
  std::int64_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    backend.recordExitCall(metrics::READ, ++i % 977, false, 9);
    benchmark::ClobberMemory();
  }
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baselineRecordCallNs());
}
BENCHMARK(BM_Backends_RecordExitCallWithCategory);

}  // namespace
