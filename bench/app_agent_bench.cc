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
//   spin lock, on as many threads;
// - BM_AppAgent_TransactionWithHttpExitCall runs one transaction with one
//   HTTP exit call through the agent (start, create, start, header, stop,
//   stop); baseline BM_Baseline_DirectTransactionWithHttpExitCall, the same
//   work on the registry, the factory and the context directly, without the
//   handle maps;
// - BM_AppAgent_ExitCallRoundTrip runs one HTTP exit call through the agent
//   as NodeAgent's startExitCall, getCorrelationHeader and stopExitCall do
//   (create, details, two identifying properties, start, header, stop) on a
//   transaction held open, its backend known and registered; baseline
//   BM_Baseline_ExitCallRoundTripFloor, what no implementation can skip: the
//   handle entered and erased, a call record allocated and freed, two clock
//   reads, the outgoing header written and one call recorded into the
//   backend's metrics.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "Config.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/constants.h"
#include "agent/node_identity.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/backends/backend.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/exit_calls/exit_call_factory.h"
#include "app_agent/metrics/backend_metrics.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_context_store.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "app_agent/transactions/correlation_header.h"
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

// An agent ready to start transactions, as after its first configuration
// answer: the flag set and the node's ids known.
struct OperationsFixture {
  OperationsFixture() : http(httpLogger) {
    auto logger = std::make_unique<CapturingLogger>();
    logger->setMinLevel(LogLevel::FATAL);
    agent = std::make_unique<TestAppAgent>(delegate, http, zent::testing::testAppAgentInfo(), std::move(logger));
    const auto state = agent->appAgentState();
    state->nodeIdentity().applicationId = 5;
    state->nodeIdentity().componentId = 12;
    state->nodeIdentity().accountGUID = "acct-1";
    state->setInitialConfigUpdateReceived(true);
  }

  CapturingLogger httpLogger;
  ScriptedHttpDelegate http;
  RecordingAppAgentDelegate delegate;
  std::unique_ptr<TestAppAgent> agent;
};

OperationsFixture& operationsFixture() {
  static OperationsFixture* instance = new OperationsFixture();  // lives to the end of the run
  return *instance;
}

constexpr const char* kEntryPoint = "NODEJS_WEB";
// The host's purge lets the context store forget stopped contexts; both
// sides run it as often.
constexpr int kPurgeEvery = 1024;

struct DirectTransactionWithHttpExitCall {
  DirectTransactionWithHttpExitCall() : state(operationsFixture().agent->appAgentState()) {}
  void operator()() {
    BusinessTransactionRegistry& registry = state->businessTransactionRegistry();
    auto header = std::make_unique<CorrelationHeader>(std::string(), state->nodeIdentity().componentId,
                                                      state->logger());
    auto context = registry.createContext(BusinessTransactionKey("/orders", kEntryPoint), std::move(header), state,
                                          std::string());
    std::unique_ptr<ExitCall> created =
        state->exitCallFactory().create(static_cast<std::int32_t>(ExitCallKind::SYNCHRONOUS), *context, "HTTP",
                                        "HTTP", "READ", "inventory", std::string(), false);
    ExitCall* exitCall = created.get();
    context->exitCallCreated(std::move(created));
    if (!exitCall->correlationDisabled()) state->backendRegistry().associateExitCall(*exitCall);
    exitCall->start();
    context->exitCallStarted(*exitCall);
    const std::string& sent = exitCall->correlationDisabled() ? kNoTxDetectHeader : exitCall->outgoingHeader();
    benchmark::DoNotOptimize(sent);
    exitCall->stop();
    registry.stopContext(*context);
    if (++count % kPurgeEvery == 0) registry.contextStore().purge();
  }
  std::shared_ptr<AppAgentState> state;
  int count = 0;
};

void BM_Baseline_DirectTransactionWithHttpExitCall(benchmark::State& state) {
  DirectTransactionWithHttpExitCall body;
  for (auto _ : state) body();
}
BENCHMARK(BM_Baseline_DirectTransactionWithHttpExitCall);

void BM_AppAgent_TransactionWithHttpExitCall(benchmark::State& state) {
  AppAgent& agent = *operationsFixture().agent;
  int count = 0;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    const TransactionHandle transaction = agent.startBusinessTransaction("/orders", kEntryPoint, std::string());
    const ExitCallHandle exitCall = agent.createExitCall(transaction, "HTTP", "", "READ", "inventory", false);
    agent.startExitCall(exitCall);
    const std::string& sent = agent.getCorrelationHeader(exitCall);
    benchmark::DoNotOptimize(sent);
    agent.stopExitCall(exitCall);
    agent.stopBusinessTransaction(transaction);
    if (++count % kPurgeEvery == 0) agent.btPurgeChecker();
  }
  zent::bench::setRatio<DirectTransactionWithHttpExitCall>(state, BenchClock::now() - start);
  if (agent.transactionHandleCount() != 0) state.SkipWithError("a transaction was left in the handle map");
}
BENCHMARK(BM_AppAgent_TransactionWithHttpExitCall);

// --- One exit call's round trip through the agent.

// An agent of its own: the backend this registers is not the one of
// BM_AppAgent_TransactionWithHttpExitCall.
OperationsFixture& exitCallFixture() {
  static OperationsFixture* instance = new OperationsFixture();  // lives to the end of the run
  return *instance;
}

// A typical outgoing header up to the exit call's own sequence number.
const std::string kHeaderPrefix =
    "ctrlguid=1700000000000000001&appId=5&acctguid=7a6b1c4e-0000-4000-8000-0000000000ab&ts=1765960000000&btid=17&"
    "guid=0e2c-41f5-9bb1-7c3e2d58a6f1&etypeorder=HTTP&esubtype=HTTP&cidfrom=12&cidto=A23&unresolvedexitid=100&"
    "exitguid=";

// The floor's body. Its backend is one of its own, outside the registry,
// with the fixture's metric registry.
struct ExitCallRoundTripFloor {
  ExitCallRoundTripFloor()
      : backend(logger, exitCallFixture().agent->appAgentState()->metricRegistry(), 1, backendInfo(), false),
        metrics(*backend.metricsFor(metrics::NUM_METRIC_CATEGORIES)) {
    handles.reserve(64);
  }
  static std::unique_ptr<Backend::UnresolvedBackendCallInfo> backendInfo() {
    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("inventory.example:8081");
    info->mutable_resolutioninfo()->set_exitpointtype("HTTP");
    return info;
  }
  void operator()() {
    auto record = std::make_unique<std::array<std::int64_t, 16>>();
    const auto started = BenchClock::now();
    handles.emplace(record.get(), record.get());
    std::string header = kHeaderPrefix;
    header += std::to_string(++sequence);
    benchmark::DoNotOptimize(header.data());
    const auto stopped = BenchClock::now();
    metrics.recordCall(std::chrono::duration_cast<std::chrono::milliseconds>(stopped - started).count());
    handles.erase(record.get());
  }

  zent::bench::SilentLogger logger;
  Backend backend;
  metrics::BackendMetrics& metrics;
  std::unordered_map<const void*, void*> handles;
  std::int64_t sequence = 0;
};

void BM_Baseline_ExitCallRoundTripFloor(benchmark::State& state) {
  ExitCallRoundTripFloor body;
  for (auto _ : state) body();
  state.counters["x_baseline"] = 1.0;
}
BENCHMARK(BM_Baseline_ExitCallRoundTripFloor);

// True when the call sent a correlation header.
bool exitCallRoundTrip(AppAgent& agent, TransactionHandle transaction) {
  static const std::string kType = "HTTP";
  static const std::string kCategory = "READ";
  static const std::string kBackendName = "inventory";
  static const std::string kDetails = "GET /stock";
  static const std::string kHost = "HOST";
  static const std::string kHostValue = "inventory.example";
  static const std::string kPort = "PORT";
  static const std::string kPortValue = "8081";
  const ExitCallHandle exitCall = agent.createExitCall(transaction, kType, kType, kCategory, kBackendName, false);
  agent.setExitCallDetails(exitCall, kDetails);
  agent.addIdentifyingProperty(exitCall, kHost, kHostValue);
  agent.addIdentifyingProperty(exitCall, kPort, kPortValue);
  agent.startExitCall(exitCall);
  const std::string& sent = agent.getCorrelationHeader(exitCall);
  benchmark::DoNotOptimize(sent.data());
  const bool correlated = !sent.empty() && sent != kNoTxDetectHeader;
  agent.stopExitCall(exitCall);
  return correlated;
}

// A transaction holds its exit calls until it stops: every
// kExitCallsPerTransaction calls it is replaced with the timer paused (and
// outside the time "x_baseline" divides), so that the figure is the round
// trip alone. The stop's per-call work (the call's metrics reported with
// the transaction) is in BM_AppAgent_TransactionWithHttpExitCall.
constexpr int kExitCallsPerTransaction = 16;

void BM_AppAgent_ExitCallRoundTrip(benchmark::State& state) {
  AppAgent& agent = *exitCallFixture().agent;
  BackendRegistry& backends = agent.appAgentState()->backendRegistry();
  TransactionHandle transaction = agent.startBusinessTransaction("/orders", kEntryPoint, std::string());
  // The first call discovers the backend (its header says "notxdetect":
  // the backend is not registered yet); the controller's answer registers it.
  exitCallRoundTrip(agent, transaction);
  BackendRegistry::BackendInfoList pending;
  backends.fillRegistrationRequest(pending);
  for (int i = 0; i < pending.size(); ++i) pending.Mutable(i)->mutable_parent()->set_id(100 + i);
  backends.processRegistrationResponse({}, pending, {}, {});
  if (!exitCallRoundTrip(agent, transaction)) state.SkipWithError("the exit call sent no correlation header");
  if (backends.pendingRegistrationCount() != 0 || backends.knownBackendIdCount() == 0) {
    state.SkipWithError("the backend did not register");
  }
  int inTransaction = 2;
  int transactions = 0;
  BenchClock::duration own{};
  auto start = BenchClock::now();
  for (auto _ : state) {
    exitCallRoundTrip(agent, transaction);
    if (++inTransaction == kExitCallsPerTransaction) {
      own += BenchClock::now() - start;
      state.PauseTiming();
      agent.stopBusinessTransaction(transaction);
      if (++transactions % kPurgeEvery == 0) agent.btPurgeChecker();
      transaction = agent.startBusinessTransaction("/orders", kEntryPoint, std::string());
      inTransaction = 0;
      state.ResumeTiming();
      start = BenchClock::now();
    }
  }
  own += BenchClock::now() - start;
  agent.stopBusinessTransaction(transaction);
  zent::bench::setRatio<ExitCallRoundTripFloor>(state, own);
  if (backends.backendCount() != 1) state.SkipWithError("the exit calls made more than one backend");
}
BENCHMARK(BM_AppAgent_ExitCallRoundTrip);

}  // namespace
