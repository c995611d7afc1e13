// Cost of the application agent's per-operation lookups. Each result carries
// "x_baseline": its time per iteration over that of its named baseline, run
// as many times right after the timed loop:
// - BM_AppAgent_FindTransactionHit looks a held context up among 1000 by its
//   handle (every transaction operation starts with it); baseline
//   BM_Baseline_UnorderedMapFind, the same find in a plain map of shared
//   pointers;
// - BM_AppAgentState_NamingRules takes the published naming rules (every
//   locally named transaction does), on one and on four threads at once;
//   baseline BM_Baseline_SharedPtrCopyThreads, copying a shared pointer without the
//   spin lock, on as many threads.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "Config.pb.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "bench_support.h"
#include "support/capturing_logger.h"
#include "support/recording_app_agent_delegate.h"
#include "support/scripted_http_delegate.h"
#include "support/test_app_agent.h"
#include "support/test_business_transaction_context.h"

namespace {

using namespace zent::agent;
using zent::bench::BenchClock;
using zent::bench::nanosPerIteration;
using zent::testing::CapturingLogger;
using zent::testing::RecordingAppAgentDelegate;
using zent::testing::ScriptedHttpDelegate;
using zent::testing::TestAppAgent;
using zent::testing::TestBusinessTransactionContext;

constexpr int kHeldContexts = 1000;

// One agent with its contexts, built once for every benchmark of this file.
struct AgentFixture {
  AgentFixture() : http(httpLogger) {
    auto logger = std::make_unique<CapturingLogger>();
    logger->setMinLevel(LogLevel::FATAL);
    agent = std::make_unique<TestAppAgent>(delegate, http, zent::testing::testAppAgentInfo(), std::move(logger));
    for (int i = 0; i < kHeldContexts; ++i) {
      auto context = TestBusinessTransactionContext::make("", agent->appAgentState());
      agent->enterTransaction(context);
      contexts.push_back(context);
    }
    auto rules = std::make_unique<NamingRuleArr>();
    for (int i = 0; i < 20; ++i) rules->add_rules()->set_priority(i);
    agent->appAgentState()->updateNamingConfiguration(std::move(rules), nullptr);
  }

  CapturingLogger httpLogger;
  ScriptedHttpDelegate http;
  RecordingAppAgentDelegate delegate;
  std::unique_ptr<TestAppAgent> agent;
  std::vector<std::shared_ptr<BusinessTransactionContext>> contexts;
};

AgentFixture& fixture() {
  static AgentFixture* instance = new AgentFixture();  // lives to the end of the run
  return *instance;
}

struct UnorderedMapFind {
  UnorderedMapFind() {
    for (int i = 0; i < kHeldContexts; ++i) {
      auto value = std::make_shared<int>(i);
      map.emplace(value.get(), value);
      keys.push_back(value.get());
    }
  }
  void operator()() {
    const auto found = map.find(keys[kHeldContexts / 2]);
    std::shared_ptr<int> copy = found == map.end() ? nullptr : found->second;
    benchmark::DoNotOptimize(copy);
  }
  std::unordered_map<const void*, std::shared_ptr<int>> map;
  std::vector<const void*> keys;
};

std::shared_ptr<const int>& sharedValue() {
  static auto* value = new std::shared_ptr<const int>(std::make_shared<const int>(1));
  return *value;
}

struct SharedPtrCopy {
  void operator()() {
    std::shared_ptr<const int> copy = sharedValue();
    benchmark::DoNotOptimize(copy);
  }
};

// x_baseline as an average over the benchmark's threads.
template <typename Baseline>
void setThreadRatio(benchmark::State& state, BenchClock::duration own) {
  const double base = zent::bench::baselineNanos<Baseline>(state.iterations());
  const double ratio = base > 0 ? nanosPerIteration(own, state.iterations()) / base : 0.0;
  state.counters["x_baseline"] = benchmark::Counter(ratio, benchmark::Counter::kAvgThreads);
}

void BM_Baseline_UnorderedMapFind(benchmark::State& state) {
  UnorderedMapFind body;
  for (auto _ : state) body();
}
BENCHMARK(BM_Baseline_UnorderedMapFind);

void BM_AppAgent_FindTransactionHit(benchmark::State& state) {
  AgentFixture& f = fixture();
  const TransactionHandle handle = AppAgent::handleOf(*f.contexts[kHeldContexts / 2]);
  const auto start = BenchClock::now();
  for (auto _ : state) {
    auto context = f.agent->findTransaction(handle, "stopBusinessTransaction");
    benchmark::DoNotOptimize(context);
  }
  zent::bench::setRatio<UnorderedMapFind>(state, BenchClock::now() - start);
}
BENCHMARK(BM_AppAgent_FindTransactionHit);

void BM_Baseline_SharedPtrCopyThreads(benchmark::State& state) {
  sharedValue();
  SharedPtrCopy body;
  for (auto _ : state) body();
}
BENCHMARK(BM_Baseline_SharedPtrCopyThreads)->Threads(1)->Threads(4);

void BM_AppAgentState_NamingRules(benchmark::State& state) {
  const AppAgentState& appState = *fixture().agent->appAgentState();
  sharedValue();
  const auto start = BenchClock::now();
  for (auto _ : state) {
    auto rules = appState.namingRules();
    benchmark::DoNotOptimize(rules);
  }
  setThreadRatio<SharedPtrCopy>(state, BenchClock::now() - start);
}
BENCHMARK(BM_AppAgentState_NamingRules)->Threads(1)->Threads(4);

}  // namespace
