// Cost of associating a starting exit call with its backend when the backend
// already exists: the rules name the key (or not, without rule-based
// identity), the key index finds the backend and the call gets it. Each
// result carries "x_baseline": its time per iteration over that of
// BM_Baseline_BackendLookup_UnorderedSet, which looks an equal key's
// property set up in a std::unordered_set of property sets and runs beside
// it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "Config.pb.h"
#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "app_agent/backends/backend.h"
#include "app_agent/backends/backend_association.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/naming/backend_namer.h"
#include "bench_support.h"

namespace {

using namespace zent::agent;
using Clock = std::chrono::steady_clock;
using zent::bench::SilentLogger;

// Concrete agent state for the registry to run on, with a default-constructed controller session.
// It adds no metric containers when asked for them.
class BenchAgentState : public AgentState {
 public:
  explicit BenchAgentState(Logger& logger) : AgentState(std::make_unique<http::AgentControllerSession>(), logger) {}
  void collectMetricContainers(std::vector<metrics::MetricContainer*>&) override {}
};

// The call handed to the registry: it exposes the key to look up and keeps a share of the backend
// it is given. One instance serves a whole run, so each new association replaces the pointer left
// by the one before.
class BenchExitCall : public BackendAssociation {
 public:
  explicit BenchExitCall(BackendKey key) : key_(std::move(key)) {}
  const BackendKey& backendKey() const override { return key_; }
  void setBackend(std::shared_ptr<Backend> backend) override { backend_ = std::move(backend); }
  void disableCorrelation() override { disabled_ = true; }
  const void* logAddress() const override { return this; }
  bool disabled_ = false;

 private:
  BackendKey key_;
  std::shared_ptr<Backend> backend_;
};

// An HTTP exit call as the JavaScript agent describes one.
BackendKey httpKey(bool useBackendConfig) {
  // Without rules nothing names the key, so it carries the text "orders" itself; with rules that
  // text stays empty and naming is left to them.
  BackendKey key("HTTP", "", useBackendConfig ? "" : "orders", useBackendConfig);
  key.addIdentifyingProperty("HOST", "orders.internal");
  key.addIdentifyingProperty("PORT", "8080");
  key.addIdentifyingProperty("URL", "/api/v1/orders");
  key.addIdentifyingProperty("QUERY STRING", "page=1");
  return key;
}

// Lets std::unordered_set hash property sets through their own hash_value, as there is no
// std::hash to fall back on here.
struct PropertiesHash {
  std::size_t operator()(const IdentifyingProperties& properties) const { return hash_value(properties); }
};

double baselineLookupNs() {
  // A static local, so the five million lookups run once per process, on the first call; later
  // results divide by the same figure.
  static const double ns = [] {
    std::unordered_set<IdentifyingProperties, PropertiesHash> set;
    for (int i = 0; i < 100; ++i) {
      BackendKey other = httpKey(false);
      other.addIdentifyingProperty("HOST", "h" + std::to_string(i));
      set.insert(other.identifyingProperties());
    }
    const BackendKey key = httpKey(false);
    // The probed key is in the set, so each timed find is a hit, like the registry lookup it is
    // compared with.
    set.insert(key.identifyingProperties());
    // Total time over repetitions: 100 ms for 5,000,000 finds would give 20 ns.
    constexpr std::int64_t kReps = 5'000'000;
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < kReps; ++i) {
      auto found = set.find(key.identifyingProperties());
      benchmark::DoNotOptimize(found);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

// Turns a loop's total time into the ratio: 2,000,000 ns over 10,000 iterations is 200 ns, and
// over a 20 ns baseline that gives 10. Zero iterations set no counter, which avoids dividing by
// zero.
void reportRatio(benchmark::State& state, double elapsedNs) {
  if (state.iterations() > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselineLookupNs();
  }
}

void BM_Baseline_BackendLookup_UnorderedSet(benchmark::State& state) {
  std::unordered_set<IdentifyingProperties, PropertiesHash> set;
  const BackendKey key = httpKey(false);
  set.insert(key.identifyingProperties());
  for (auto _ : state) {
    auto found = set.find(key.identifyingProperties());
    // Keeps the compiler from dropping a lookup whose result is otherwise unused.
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Baseline_BackendLookup_UnorderedSet);

// A registry with 100 other backends and the one the call reaches.
void associateExisting(benchmark::State& state, bool useBackendConfig) {
  SilentLogger logger;
  BenchAgentState agentState(logger);
  const bool enabled = true;
  BackendResolutionQueue queue(logger);
  // Logger, agent state, flag and queue are declared earlier, so they are destroyed after the
  // registry built from them.
  BackendRegistry registry(agentState, enabled, queue);
  if (useBackendConfig) {
    BackendRegistry::BackendConfigList rules;
    makeDefaultBackendConfigs(rules);
    // Installed before the first key arrives, so the filler backends and the measured call go
    // through the same rules.
    registry.setBackendConfigs(rules);
  }
  for (int i = 0; i < 100; ++i) {
    BackendKey other = httpKey(useBackendConfig);
    other.addIdentifyingProperty("HOST", "h" + std::to_string(i));
    registry.findOrCreateBackend(other);
  }
  BenchExitCall exitCall(httpKey(useBackendConfig));
  // Untimed first association: it leaves the backend in place, so the loop measures finding one
  // and not creating it.
  registry.associateExitCall(exitCall);
  const auto start = Clock::now();
  for (auto _ : state) {
    registry.associateExitCall(exitCall);
    benchmark::ClobberMemory();
  }
  // The clock is read while the argument is evaluated, before reportRatio can start the baseline
  // measurement, so that work stays out of the elapsed time.
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
}

void BM_BackendRegistry_AssociateExisting(benchmark::State& state) { associateExisting(state, false); }
BENCHMARK(BM_BackendRegistry_AssociateExisting);

// Takes the same path with the default rules installed; set against the run without rules, it
// shows what naming the key adds.
void BM_BackendRegistry_AssociateExisting_DefaultRules(benchmark::State& state) { associateExisting(state, true); }
BENCHMARK(BM_BackendRegistry_AssociateExisting_DefaultRules);

}  // namespace
