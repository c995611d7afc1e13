// The slow-request timer's hook on the scheduler thread against the
// JavaScript thread's own snapshot starts on the same context: each context
// ends with one snapshot record, one admission and the header marked once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/node_identity.h"
#include "agent/node_properties_manager.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/capturing_logger.h"
#include "support/fake_transaction_sources.h"
#include "support/test_business_transaction_context.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::FakeRegistryServices;
using testing::TestAppAgentState;
using testing::TestBusinessTransactionContext;

TEST(BusinessTransactionContextThreads, SlowHookRacesTheJavaScriptThreadsSnapshotStarts) {
  CapturingLogger logger;
  logger.setMinLevel(LogLevel::INFO);
  auto state = std::make_shared<TestAppAgentState>(logger);
  FakeRegistryServices registry(*state);
  state->agentState().nodePropertiesManager().updateProperty("max-snapshots-per-minute", "100000");

  auto record = std::make_unique<BusinessTransactionRecord>();
  record->set_internalname("Checkout");
  record->set_entrypointtype("NODEJS_WEB");
  auto bt = std::make_shared<BusinessTransaction>(registry, std::move(record), true);
  BTRequestThresholds thresholds;
  thresholds.mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
  thresholds.mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(300);
  thresholds.mutable_startingnodeextremelyslowthreshold()->set_evaluationtype("STATIC");
  thresholds.mutable_startingnodeextremelyslowthreshold()->set_staticthresholdinmillis(400);
  bt->setThresholds(thresholds);
  bt->updateThresholdsFromStatistics();

  constexpr int kRounds = 300;
  std::uint64_t started = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto ctx = TestBusinessTransactionContext::make("", state);
    ctx->setBusinessTransaction(bt, {});
    ctx->start();
    ctx->setTimeTaken(5000);

    std::atomic<bool> go{false};
    bool timerStarted = false;
    std::thread scheduler([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      timerStarted = ctx->requestSlowSnapshot();
    });
    go.store(true, std::memory_order_release);
    const bool hookStarted = ctx->checkSlowAfterTimeTaken();
    ctx->createSnapshot();
    scheduler.join();

    EXPECT_NE(timerStarted, hookStarted);  // exactly one of them starts it
    EXPECT_TRUE(ctx->hasSnapshot());
    EXPECT_EQ(SnapshotTrigger::INFLIGHT_SLOW_SESSION, ctx->snapshotTrigger());
    EXPECT_EQ("true", ctx->correlationHeader().getValue("snapenable"));
    EXPECT_EQ(1u, registry.snapshotOverflowHandler().concurrentOrigSnapshotsCount());
    started += (timerStarted ? 1 : 0) + (hookStarted ? 1 : 0);
    ctx.reset();  // the JavaScript thread lets go of the last reference
    EXPECT_EQ(0u, registry.snapshotOverflowHandler().concurrentOrigSnapshotsCount());
  }
  EXPECT_EQ(static_cast<std::uint64_t>(kRounds), started);
  EXPECT_EQ(static_cast<std::uint64_t>(kRounds), registry.snapshotOverflowHandler().origSnapshotsThisMinute());
}

TEST(BusinessTransactionContextThreads, SlowHookDoesNothingAfterTheStop) {
  CapturingLogger logger;
  auto state = std::make_shared<TestAppAgentState>(logger);
  FakeRegistryServices registry(*state);
  auto record = std::make_unique<BusinessTransactionRecord>();
  record->set_internalname("Checkout");
  auto bt = std::make_shared<BusinessTransaction>(registry, std::move(record), true);

  auto ctx = TestBusinessTransactionContext::make("", state);
  ctx->setBusinessTransaction(bt, {});
  ctx->start();
  std::atomic<bool> stopped{false};
  std::thread scheduler([&] {
    while (!stopped.load(std::memory_order_acquire)) {
    }
    EXPECT_FALSE(ctx->requestSlowSnapshot());
  });
  ctx->setState(ContextState::STOPPED);
  stopped.store(true, std::memory_order_release);
  scheduler.join();
  EXPECT_FALSE(ctx->hasSnapshot());
  EXPECT_EQ(0u, registry.snapshotOverflowHandler().origSnapshotsThisMinute());
}

}  // namespace
}  // namespace agent
}  // namespace zent
