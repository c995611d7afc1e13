// What one transaction in flight costs on the JavaScript thread, printed
// beside a named baseline measured in the same run: the counter
// "x_baseline" is the benchmark's time per iteration divided by its
// baseline's.
//   BM_ContextStartStop  vs  BM_Baseline_StartStopFloor
// The context is made for an originating request, bound to a registered
// transaction and started; it makes one exit call to a registered backend,
// which starts (with its outgoing header) and stops; then the context stops
// and records everything. The floor is what no implementation can skip: one
// fresh request GUID and the recording of one request and one exit call into
// containers already held.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/guid.h"
#include "agent/node_identity.h"
#include "app_agent/backends/backend.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "bench_support.h"
#include "support/fake_transaction_sources.h"
#include "support/test_business_transaction_context.h"

namespace {

using namespace zent::agent;
using zent::bench::SilentLogger;
using zent::bench::setRatio;
using Clock = zent::bench::BenchClock;

// The agent state, a registered transaction and a registered backend.
struct Setup {
  Setup() : state(std::make_shared<zent::testing::TestAppAgentState>(logger)), registry(*state) {
    state->agentState().nodeIdentity().applicationId = 5;
    // The test context's tier: an originating request comes without a
    // header, as from the agent.
    state->agentState().nodeIdentity().componentId = 9;
    auto record = std::make_unique<BusinessTransactionRecord>();
    record->set_internalname("Checkout");
    record->set_entrypointtype("NODEJS_WEB");
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(5);
    transaction = std::make_shared<BusinessTransaction>(registry, std::move(record), false);
    transaction->setRegistrationState(1);

    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("inventory");
    info->mutable_resolutioninfo()->set_exitpointtype("HTTP");
    backend = std::make_shared<Backend>(logger, registry.metricRegistry(), 1, std::move(info), false);
    Backend::UnresolvedBackendCallInfo answer(backend->info());
    answer.mutable_parent()->set_id(42);
    backend->update(answer, BackendState::REGISTERED);
  }
  ~Setup() { transaction.reset(); }

  SilentLogger logger;
  std::shared_ptr<zent::testing::TestAppAgentState> state;
  zent::testing::FakeRegistryServices registry;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<BusinessTransaction> transaction;
};

// The floor's body.
struct StartStopFloor {
  StartStopFloor()
      : request(*setup.transaction, metrics::BTMetricsKey()),
        exitCall(metrics::READ, *setup.backend, *setup.transaction, {}, true, -1) {}
  void operator()() {
    std::string guid = generateGuid();
    benchmark::DoNotOptimize(guid);
    request.recordCall(ms);
    request.recordRequestClass(0);
    exitCall.recordCall(ms / 2);
    ms = ms == 120 ? 130 : 120;
  }

  Setup setup;
  metrics::BTMetrics request;
  metrics::ExitCallMetrics exitCall;
  std::int64_t ms = 120;
};

void BM_Baseline_StartStopFloor(benchmark::State& state) {
  StartStopFloor body;
  for (auto _ : state) body();
  state.counters["x_baseline"] = 1.0;
}
BENCHMARK(BM_Baseline_StartStopFloor);

void BM_ContextStartStop(benchmark::State& state) {
  Setup setup;
  const std::vector<metrics::MetricPathHop> chain;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto context = zent::testing::TestBusinessTransactionContext::make("", setup.state);
    context->setBusinessTransaction(setup.transaction, chain);
    context->start();
    auto call = std::make_unique<ExitCall>(*context, ExitCallKind::SYNCHRONOUS, "HTTP", "", "inventory", false,
                                           "", -1);
    ExitCall& exitCall = *call;
    context->exitCallCreated(std::move(call));
    exitCall.setBackend(setup.backend);
    exitCall.start();
    context->exitCallStarted(exitCall);
    exitCall.stop();
    context->stop();
    benchmark::DoNotOptimize(context->state());
    // The registry double keeps what it is handed; its capacity stays.
    setup.registry.recorded.clear();
  }
  setRatio<StartStopFloor>(state, Clock::now() - start);
}
BENCHMARK(BM_ContextStartStop);

}  // namespace
