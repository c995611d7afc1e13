// Cost of making one exit call through the factory without an ADD key (the
// kind checked, the call built, the tier exit-call metrics of -1 ensured, the
// DEBUG line skipped) beside BM_Baseline_ExitCallFactory_ConstructDirectly,
// which constructs the same exit call itself. "x_baseline" is the factory's
// time per iteration over the baseline's, measured in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/exit_calls/exit_call_factory.h"
#include "bench_support.h"
#include "support/fake_transaction_sources.h"
#include "support/test_business_transaction_context.h"

namespace {

using namespace zent::agent;
using zent::bench::SilentLogger;
using zent::bench::setRatio;
using Clock = zent::bench::BenchClock;

// The registry double, but counting the ensured tier metrics instead of
// keeping each call.
class CountingRegistry : public zent::testing::FakeRegistryServices {
 public:
  using FakeRegistryServices::FakeRegistryServices;
  void ensureThreadTaskMetrics(std::int64_t) override { ++ensured; }
  std::int64_t ensured = 0;
};

struct Setup {
  Setup()
      : state(std::make_shared<zent::testing::TestAppAgentState>(logger)),
        registry(*state),
        factory(state->diagnosticRegistry(), registry),
        context(zent::testing::TestBusinessTransactionContext::make("", state)) {}

  SilentLogger logger;
  std::shared_ptr<zent::testing::TestAppAgentState> state;
  CountingRegistry registry;
  ExitCallFactory factory;
  std::shared_ptr<zent::testing::TestBusinessTransactionContext> context;
};

struct ConstructDirectly {
  void operator()() {
    ExitCall call(*setup.context, ExitCallKind::SYNCHRONOUS, "HTTP", "HTTP", "inventory", false, "", -1);
    benchmark::DoNotOptimize(&call);
  }
  Setup setup;
};

void BM_Baseline_ExitCallFactory_ConstructDirectly(benchmark::State& state) {
  ConstructDirectly body;
  for (auto _ : state) body();
  state.counters["x_baseline"] = 1.0;
}
BENCHMARK(BM_Baseline_ExitCallFactory_ConstructDirectly);

void BM_ExitCallFactory_CreateWithoutAddKey(benchmark::State& state) {
  Setup setup;
  const auto start = Clock::now();
  for (auto _ : state) {
    std::unique_ptr<ExitCall> call =
        setup.factory.create(0, *setup.context, "HTTP", "HTTP", "", "inventory", "", false);
    benchmark::DoNotOptimize(call.get());
  }
  setRatio<ConstructDirectly>(state, Clock::now() - start);
}
BENCHMARK(BM_ExitCallFactory_CreateWithoutAddKey);

}  // namespace
