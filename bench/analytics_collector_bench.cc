// Cost of recording one finished transaction for analytics (JavaScript
// thread, at the end of its stop):
//   BM_AnalyticsCollector_RecordQualifying  vs  BM_Baseline_AnalyticsCollector_RecordNotQualifying
// The qualifying transaction made three exit calls (two to registered
// backends, one without a backend) and carries collected HTTP data (URL,
// three headers, a parameter, a cookie) and two user-data values: its records
// are built and its event text is queued; the upload takes the queue every
// 256 events (each batch released at the next take). The baseline records the same context for a collector that
// does not collect its transaction (the qualification check only).
// "x_baseline" is the first's time per iteration over the baseline's.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/backends/backend.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction.h"
#include "bench_support.h"
#include "support/fake_transaction_sources.h"
#include "support/test_business_transaction_context.h"

namespace {

using namespace zent::agent;
using zent::bench::SilentLogger;
using zent::bench::setRatio;
using Clock = zent::bench::BenchClock;

std::int64_t fixedClock() { return 1714554187250000; }

struct Setup {
  explicit Setup(std::int64_t collectedId)
      : state(std::make_shared<zent::testing::TestAppAgentState>(logger)), registry(*state) {
    info.appName = "Shop";
    info.tierName = "web";
    info.nodeName = "node-1";
    info.agentType = "NODEJS";
    collector = std::make_unique<AnalyticsCollector>(state->agentState(), info, true, state->dataFilters(),
                                                     &fixedClock);
    collector->setEnabled(true);
    collector->setEnabledTransactions({collectedId});

    auto record = std::make_unique<BusinessTransactionRecord>();
    record->set_internalname("/checkout");
    record->set_entrypointtype("NODEJS_WEB");
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(7);
    transaction = std::make_shared<BusinessTransaction>(registry, std::move(record), false);

    context = zent::testing::TestBusinessTransactionContext::make("", state);
    context->setBusinessTransaction(transaction, {});
    context->setTimeTaken(180);
    addExitCall("HTTP", 40, backend(42));
    addExitCall("DB", 12, backend(43));
    addExitCall("CACHE", 2, nullptr);

    AnalyticsHttpData http;
    http.url = "http://shop.example/checkout?step=2";
    http.headers = {{"Accept", "text/html"}, {"User-Agent", "bench/1.0"}, {"X-Request-Id", "r-1"}};
    http.parameters = {{"step", "2"}};
    http.cookies = {{"sid", "abc"}};
    context->addAnalyticsHttpData(http);
    context->addAnalyticsUserData("cart", AnalyticsUserDataValue::signedInt(3));
    context->addAnalyticsUserData("plan", AnalyticsUserDataValue::text("gold"));
  }

  std::shared_ptr<Backend> backend(std::int64_t id) {
    auto unresolved = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    unresolved->set_displayname("backend-" + std::to_string(id));
    unresolved->mutable_resolutioninfo()->set_exitpointtype("HTTP");
    auto result = std::make_shared<Backend>(logger, registry.metricRegistry(), static_cast<std::int32_t>(id),
                                            std::move(unresolved), false);
    Backend::UnresolvedBackendCallInfo answer(result->info());
    answer.mutable_parent()->set_id(id);
    result->update(answer, BackendState::REGISTERED);
    return result;
  }

  void addExitCall(const std::string& type, std::int64_t ms, std::shared_ptr<Backend> target) {
    auto call = std::make_unique<ExitCall>(*context, ExitCallKind::SYNCHRONOUS, type, type, "", false, "", -1);
    call->overrideTimeTaken(ms);
    if (target) call->setBackend(std::move(target));
    context->exitCallCreated(std::move(call));
  }

  // One transaction recorded; the queue is taken every 256 events, and the
  // batch taken before is released then, as its upload would have been.
  void record() {
    collector->recordTransaction(*context);
    if ((++recorded & 255) == 0) {
      batch = collector->takeBatch();
      benchmark::DoNotOptimize(batch->data());
    }
  }

  SilentLogger logger;
  std::shared_ptr<zent::testing::TestAppAgentState> state;
  zent::testing::FakeRegistryServices registry;
  AppAgentInfo info;
  std::unique_ptr<AnalyticsCollector> collector;
  std::shared_ptr<BusinessTransaction> transaction;
  std::shared_ptr<zent::testing::TestBusinessTransactionContext> context;
  std::uint64_t recorded = 0;
  std::shared_ptr<const std::string> batch;
};

struct RecordNotQualifying {
  RecordNotQualifying() : setup(8) {}
  void operator()() { setup.record(); }
  Setup setup;
};

void BM_Baseline_AnalyticsCollector_RecordNotQualifying(benchmark::State& state) {
  RecordNotQualifying body;
  for (auto _ : state) body();
  state.counters["x_baseline"] = 1.0;
}
BENCHMARK(BM_Baseline_AnalyticsCollector_RecordNotQualifying);

void BM_AnalyticsCollector_RecordQualifying(benchmark::State& state) {
  Setup setup(7);
  const auto start = Clock::now();
  for (auto _ : state) setup.record();
  setRatio<RecordNotQualifying>(state, Clock::now() - start);
}
BENCHMARK(BM_AnalyticsCollector_RecordQualifying);

}  // namespace
