// Costs on the error and snapshot paths of a finished transaction: looking up
// an error item that is already registered, hashing a ten-frame stack trace,
// and packing a 5,000-element call graph. Each result carries "x_baseline":
// its time per iteration over that of the baseline that runs beside it (an
// unordered_map find of the same key, std::hash of the trace's text, and the
// bare SerializeToString of the same payload).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "AppAgentObjectsRegistration.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "agent/process_info.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/diagnostics/stack_trace.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "bench_support.h"

namespace {

using namespace zent::agent;
using Clock = std::chrono::steady_clock;
using zent::bench::SilentLogger;
namespace objects = zentrovalis::pb::Agent::Objects;
namespace pb = com::corvanthine::ee::dto::pb;

// The smallest concrete AgentState these benchmarks need: it has no metric containers to offer, so
// the collecting override leaves the vector untouched. The base class takes ownership of the
// session created here, while the logger belongs to the caller, which declares it first so that it
// is destroyed last.
class BenchAgentState : public AgentState {
 public:
  explicit BenchAgentState(Logger& logger) : AgentState(std::make_unique<http::AgentControllerSession>(), logger) {
    setInitialConfigUpdateReceived(true);
  }
  void collectMetricContainers(std::vector<metrics::MetricContainer*>&) override {}
};

// The body is taken by value, but the lambdas passed in capture by reference, so a map or text is
// not copied. Those captured objects must stay alive until the call returns, as they do in the
// callers' own scopes.
template <typename Body>
double nsPerCall(Body body) {
  constexpr int kReps = 200000;
  const auto start = Clock::now();
  for (int i = 0; i < kReps; ++i) body();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
}

void reportRatio(benchmark::State& state, double elapsedNs, double baselineNs) {
  if (state.iterations() > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselineNs;
  }
}

// ---- a registered error ----

const std::string kErrorName = "TypeError: Cannot read properties of undefined";

double baselineMapFindNs() {
  static const double ns = [] {
    // The map is filled outside nsPerCall, so the stored figure covers the find alone. It holds
    // one entry and the key is present, hence each lookup is a hit.
    std::unordered_map<std::string, int> map{{kErrorName, 1}};
    return nsPerCall([&] { benchmark::DoNotOptimize(map.find(kErrorName)); });
  }();
  return ns;
}

void BM_Baseline_Diagnostics_MapFind(benchmark::State& state) {
  std::unordered_map<std::string, int> map{{kErrorName, 1}};
  for (auto _ : state) benchmark::DoNotOptimize(map.find(kErrorName));
}
BENCHMARK(BM_Baseline_Diagnostics_MapFind);

// Takes one error through registration before timing: it is registered, a request is filled, and a
// response gives it an id. The loop then repeats the same registerError call against an error the
// registry already knows, rather than timing its first arrival.
void BM_Diagnostics_RegisterRegisteredError(benchmark::State& state) {
  SilentLogger logger;
  BenchAgentState agentState(logger);
  http::AppAgentControllerSession session(logger);
  const ProcessInfo processInfo = ProcessInfo::collect(logger);
  SnapshotManager manager(agentState, session, processInfo);
  DiagnosticRegistry registry(agentState, session, manager);
  registry.registerError(kErrorName, kErrorName, "");
  objects::RegistrationRequest request;
  // The request is not read afterwards; filling it keeps the order of an exchange, in which the
  // registry asks before it is answered.
  registry.fillRegistrationRequest(*request.mutable_addstoregister());
  objects::RegistrationResponse response;
  auto* group = response.add_applicationdiagnosticdatagroups();
  group->set_type(objects::ERROR);
  auto* entry = group->add_applicationdiagnosticdatas();
  // The answer has to carry the same name as the registered error, in a group of type ERROR, since
  // nothing else in this response besides the id ties it to that item.
  entry->set_name(kErrorName);
  entry->set_id(1);
  registry.processRegistrationResponse(response.applicationdiagnosticdatagroups());
  const auto start = Clock::now();
  // registerError yields a reference, and taking its address hands the optimizer a pointer to keep
  // without copying the item.
  for (auto _ : state) benchmark::DoNotOptimize(&registry.registerError(kErrorName, kErrorName, ""));
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baselineMapFindNs());
}
BENCHMARK(BM_Diagnostics_RegisterRegisteredError);

// ---- a ten-frame trace ----

std::vector<StackFrame> tenFrames() {
  // Frames differ in module, file and line but share the function name. For i = 3 the frame is
  // "Module3", "handler", "/srv/app/lib/module3.js", 43.
  std::vector<StackFrame> frames;
  for (int i = 0; i < 10; ++i) {
    frames.push_back({"Module" + std::to_string(i), "handler", "/srv/app/lib/module" + std::to_string(i) + ".js", 40 + i});
  }
  return frames;
}

double baselineTextHashNs() {
  static const double ns = [] {
    // The trace is rendered to text once, before timing, so the baseline hashes a finished string.
    // The benchmark beside it starts from the frames themselves.
    const std::string text = StackTrace(tenFrames()).toString();
    return nsPerCall([&] { benchmark::DoNotOptimize(std::hash<std::string>()(text)); });
  }();
  return ns;
}

void BM_Baseline_Diagnostics_StdHashOfTraceText(benchmark::State& state) {
  const std::string text = StackTrace(tenFrames()).toString();
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string>()(text));
}
BENCHMARK(BM_Baseline_Diagnostics_StdHashOfTraceText);

void BM_Diagnostics_TenFrameTraceHash(benchmark::State& state) {
  const auto frames = tenFrames();
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(StackTrace::hashOf(frames));
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baselineTextHashNs());
}
BENCHMARK(BM_Diagnostics_TenFrameTraceHash);

// ---- packing a 5,000-element call graph ----

pb::DotnetTransactionSnapshotDataWrapper graph() {
  // Builds the root plus 4,999 descendants, 5,000 elements in all. The raw parent pointers stay
  // valid while siblings are added, because a repeated message field keeps its elements at stable
  // addresses as it grows.
  pb::DotnetTransactionSnapshotDataWrapper payload;
  auto* root = payload.mutable_cgwrapper()->mutable_callgraph()->mutable_root();
  root->set_name("root");
  pb::CallElement* parent = root;
  for (int i = 1; i < 5000; ++i) {
    auto* element = parent->add_children();
    element->set_classname("Module" + std::to_string(i % 50));
    element->set_methodname("method" + std::to_string(i % 17));
    element->set_linenumber(i);
    element->set_timespentinmillisec(i % 13);
    // The test for 25 must come first, as such an index is also divisible by 5. Elements 1 to 5
    // hang under the root, 6 to 10 under 5, 11 to 15 under 10, and so on to 21 to 25 under 20;
    // then the parent returns to the root. Chains are thus at most five levels below the root,
    // which ends up with 1,000 direct children.
    if (i % 25 == 0) parent = root;  // shallow: many siblings, short chains
    else if (i % 5 == 0) parent = element;
  }
  return payload;
}

double baselineSerializeNs() {
  static const double ns = [] {
    const auto payload = graph();
    std::string out;
    // Far fewer repetitions than in nsPerCall, since each one serializes the whole graph.
    constexpr int kReps = 200;
    const auto start = Clock::now();
    for (int i = 0; i < kReps; ++i) {
      // Reusing one string lets its buffer carry over between passes, so the figure is mostly
      // serialization and not repeated growth of the output.
      out.clear();
      payload.SerializeToString(&out);
      benchmark::DoNotOptimize(out.data());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

void BM_Baseline_Snapshots_SerializeToString(benchmark::State& state) {
  const auto payload = graph();
  std::string out;
  for (auto _ : state) {
    out.clear();
    payload.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Baseline_Snapshots_SerializeToString);

void BM_Snapshots_SerializeSnapshotData(benchmark::State& state) {
  SilentLogger logger;
  BenchAgentState agentState(logger);
  http::AppAgentControllerSession session(logger);
  const ProcessInfo processInfo = ProcessInfo::collect(logger);
  // Declared after the state, session and process information it is built from, so it is destroyed
  // before them.
  SnapshotManager manager(agentState, session, processInfo);
  const auto payload = graph();
  const auto start = Clock::now();
  for (auto _ : state) {
    // A new segment for each iteration keeps results of earlier passes from piling up in it; the
    // payload is const and shared by all passes.
    pb::RequestSegmentData rsd;
    benchmark::DoNotOptimize(manager.serializeSnapshotData(rsd, payload));
  }
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baselineSerializeNs());
}
BENCHMARK(BM_Snapshots_SerializeSnapshotData);

}  // namespace
