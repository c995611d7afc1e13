// A request's road through the business-transaction registry, printed beside
// a named baseline measured in the same run: the counter "x_baseline" is the
// benchmark's time per iteration divided by its baseline's, so it shows what
// the registry adds to the context's own work.
//   BM_Registry_ContextRoundTrip/0 (empty header)       vs  BM_Baseline_ContextOnlyRoundTrip
//   BM_Registry_ContextRoundTrip/1 (continuing header)  vs  BM_Baseline_ContextOnlyRoundTrip
// One iteration: createContext (the factory makes the context, the registry
// finds its registered transaction, binds it, starts it and enters it in the
// slow-request timer and the context store), one exit call created, started
// and stopped, and stopContext (the context's stop and the analytics
// hand-over). The baseline makes the same context with the same header,
// binds the same transaction itself, starts it, runs the same exit call and
// stops it, without the registry.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DTOProtocolBuffers.pb.h"
#include "agent/node_identity.h"
#include "agent/scheduler.h"
#include "app_agent/backends/backend.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_context_store.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "app_agent/transactions/correlation_header.h"
#include "bench_support.h"
#include "support/fake_transaction_sources.h"
#include "support/recording_app_agent_delegate.h"
#include "support/test_business_transaction_context.h"

namespace {

using namespace zent::agent;
using zent::bench::BenchClock;
using zent::bench::SilentLogger;
using zent::bench::nanosPerIteration;

const char kAccount[] = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr std::int64_t kTier = 6;

std::string headerText(bool continuing) {
  if (!continuing) return std::string();
  return std::string("appId=5*acctguid=") + kAccount +
         "*ctrlguid=ctrl-1*btid=12*guid=6f1c2d3e-4a5b-6c7d-8e9f-0a1b2c3d4e5f*ts=1000"
         "*cidfrom=2*cidto=6*etypeorder=HTTP*exitguid=1";
}

class NoAnalytics : public TransactionAnalytics {
 public:
  void recordTransaction(BusinessTransactionContext&) override {}
};

// The real registry over the test state, with transaction 12 registered and
// a registered backend for the exit call.
struct Setup {
  Setup() : state(std::make_shared<zent::testing::TestAppAgentState>(logger)), scheduler(false) {
    NodeIdentity& node = state->agentState().nodeIdentity();
    node.applicationId = 5;
    node.componentId = kTier;
    node.accountGUID = kAccount;
    node.controllerGUID = "ctrl-1";
    registry = std::make_unique<BusinessTransactionRegistry>(*state, delegate, analytics, scheduler, releaseQueue);
    BusinessTransactionKey key;
    key.name = "Checkout";
    key.entryPointType = "NODEJS_WEB";
    entryPoint = key;
    registry->findOrCreate(key, true);
    BusinessTransactionRegistry::TransactionRecords registered;
    auto* record = registered.Add();
    record->set_internalname("Checkout");
    record->set_entrypointtype("NODEJS_WEB");
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(12);
    registry->processRegistrationResponse(registered, {}, {});
    transaction = registry->findTransactionById(12);

    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("inventory");
    info->mutable_resolutioninfo()->set_exitpointtype("HTTP");
    backend = std::make_shared<Backend>(logger, state->agentState().metricRegistry(), 1, std::move(info), false);
    Backend::UnresolvedBackendCallInfo answer(backend->info());
    answer.mutable_parent()->set_id(42);
    backend->update(answer, BackendState::REGISTERED);
  }
  ~Setup() { registry.reset(); }

  // One exit call of the context, created, started and stopped.
  void exitCall(zent::testing::TestBusinessTransactionContext& context) {
    context.realHeaders = true;
    auto call = std::make_unique<ExitCall>(context, ExitCallKind::SYNCHRONOUS, "HTTP", "HTTP", "", false, "", -1);
    ExitCall& started = *call;
    context.exitCallCreated(std::move(call));
    started.setBackend(backend);
    started.start();
    context.exitCallStarted(started);
    started.stop();
  }

  SilentLogger logger;
  std::shared_ptr<zent::testing::TestAppAgentState> state;
  zent::testing::RecordingAppAgentDelegate delegate;
  NoAnalytics analytics;
  DeferredReleaseQueue releaseQueue;
  Scheduler scheduler;
  std::unique_ptr<BusinessTransactionRegistry> registry;
  BusinessTransactionKey entryPoint;
  std::shared_ptr<BusinessTransaction> transaction;
  std::shared_ptr<Backend> backend;
};

// The context's own round trip, without the registry.
struct ContextOnly {
  explicit ContextOnly(bool continuing = false) : text(headerText(continuing)) {}
  void operator()() {
    auto header = std::make_unique<CorrelationHeader>(text, kTier, setup.logger);
    auto context = std::make_shared<zent::testing::TestBusinessTransactionContext>(std::move(header), setup.state);
    context->setBusinessTransaction(setup.transaction, {});
    context->start();
    setup.exitCall(*context);
    context->stop();
    benchmark::DoNotOptimize(context->state());
  }
  Setup setup;
  std::string text;
};

double baselineNanos(benchmark::IterationCount n, bool continuing) {
  ContextOnly body(continuing);
  const auto start = BenchClock::now();
  for (benchmark::IterationCount i = 0; i < n; ++i) body();
  return nanosPerIteration(BenchClock::now() - start, n);
}

void BM_Baseline_ContextOnlyRoundTrip(benchmark::State& state) {
  ContextOnly body(state.range(0) != 0);
  for (auto _ : state) body();
  state.counters["x_baseline"] = 1.0;
}
BENCHMARK(BM_Baseline_ContextOnlyRoundTrip)->Arg(0)->Arg(1);

void BM_Registry_ContextRoundTrip(benchmark::State& state) {
  const bool continuing = state.range(0) != 0;
  Setup setup;
  const std::string text = headerText(continuing);
  const auto start = BenchClock::now();
  for (auto _ : state) {
    auto header = std::make_unique<CorrelationHeader>(text, kTier, setup.logger);
    auto context = std::static_pointer_cast<zent::testing::TestBusinessTransactionContext>(
        setup.registry->createContext(setup.entryPoint, std::move(header), setup.state, std::string()));
    setup.exitCall(*context);
    setup.registry->stopContext(*context);
    benchmark::DoNotOptimize(context->state());
    // The store keeps an expired entry per context until a purge reaches it.
    if (setup.registry->contextStore().size() > 1024) setup.registry->contextStore().purge();
  }
  const auto own = BenchClock::now() - start;
  const double base = baselineNanos(state.iterations(), continuing);
  state.counters["x_baseline"] = base > 0 ? nanosPerIteration(own, state.iterations()) / base : 0.0;
}
BENCHMARK(BM_Registry_ContextRoundTrip)->Arg(0)->Arg(1);

}  // namespace
