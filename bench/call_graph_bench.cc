// Per frame of a call graph (JavaScript thread): a beginFrame/endFrame pair
// under an open root, the repeated frame folding into its previous sibling,
// beside BM_Baseline_CallGraph_SharedStructPushPop, a make_shared of a struct
// of an element's size pushed onto and popped from a vector.
// Results carry "x_baseline": time per iteration over that of the baseline
// in the same run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "TransactionMonitor.pb.h"
#include "app_agent/snapshots/call_graph_element.h"
#include "bench_support.h"

namespace {

using namespace zent::agent;
using Clock = std::chrono::steady_clock;

class SilentOwner : public CallGraphOwner {
 public:
  Logger& logger() const override { return logger_; }
  bool appendExitCallRecord(std::int32_t, std::int32_t, com::corvanthine::ee::dto::pb::CallElement&) const override {
    return false;
  }

 private:
  mutable zent::bench::SilentLogger logger_;
};

struct ElementSized {
  unsigned char bytes[sizeof(CallGraphElement)];
};

void sharedStructPushPop(std::vector<std::shared_ptr<ElementSized>>& stack) {
  stack.push_back(std::make_shared<ElementSized>());
  benchmark::DoNotOptimize(stack.back().get());
  stack.pop_back();
}

double baselineNs() {
  static const double ns = [] {
    std::vector<std::shared_ptr<ElementSized>> stack;
    stack.reserve(16);
    constexpr int kReps = 2'000'000;
    const auto start = Clock::now();
    for (int i = 0; i < kReps; ++i) sharedStructPushPop(stack);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

void BM_Baseline_CallGraph_SharedStructPushPop(benchmark::State& state) {
  std::vector<std::shared_ptr<ElementSized>> stack;
  stack.reserve(16);
  for (auto _ : state) sharedStructPushPop(stack);
}
BENCHMARK(BM_Baseline_CallGraph_SharedStructPushPop);

void BM_CallGraph_BeginEndFrame(benchmark::State& state) {
  SilentOwner owner;
  CallGraph graph(owner, 5000);
  graph.beginFrame(39, "Router", "handle", "router.js", 10);
  const auto start = Clock::now();
  for (auto _ : state) {
    CallGraphElement* frame = graph.beginFrame(39, "Db", "query", "db.js", 42);
    benchmark::DoNotOptimize(graph.endFrame(frame, 0));
  }
  const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (state.iterations() > 0) state.counters["x_baseline"] = elapsed / state.iterations() / baselineNs();
}
BENCHMARK(BM_CallGraph_BeginEndFrame);

}  // namespace
