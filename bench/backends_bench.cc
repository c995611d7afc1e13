// Per exit call: building its four identifying properties from mixed-case
// names, then the hash and the equality the backend lookup asks for, beside
// BM_Baseline_Backends_StringMap, which does the same with a
// std::map<std::string, std::string> of the same pairs (names kept as given,
// hashed with the same hash_combine). Results carry "x_baseline": time per
// iteration over that of the baseline in the same run.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/container_hash/hash.hpp>

#include "app_agent/backends/identifying_properties.h"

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

}  // namespace
