// The slow-request timer's hook on the scheduler thread against the
// JavaScript thread's own work on the same context (its snapshot starts, an
// error snapshot, data added to the snapshot, the stop): each context ends
// with at most one snapshot record, one admission and the header marked once,
// and nothing is started after the stop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/node_identity.h"
#include "agent/node_properties_manager.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/snapshots/snapshot_manager.h"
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

// A registered transaction with static thresholds slow 300, very slow 400.
std::shared_ptr<BusinessTransaction> registeredTransaction(FakeRegistryServices& registry) {
  auto record = std::make_unique<BusinessTransactionRecord>();
  record->set_internalname("Checkout");
  record->set_entrypointtype("NODEJS_WEB");
  record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(55);
  auto bt = std::make_shared<BusinessTransaction>(registry, std::move(record), false);
  BTRequestThresholds thresholds;
  thresholds.mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
  thresholds.mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(300);
  bt->setThresholds(thresholds);
  bt->updateThresholdsFromStatistics();
  return bt;
}

// Runs the JavaScript thread's part against the slow hook started at the
// same moment on another thread; returns what the hook answered.
template <typename JavaScriptPart>
bool raceTheSlowHook(TestBusinessTransactionContext& ctx, JavaScriptPart javaScriptPart) {
  std::atomic<bool> go{false};
  bool hookStarted = false;
  std::thread scheduler([&] {
    while (!go.load(std::memory_order_acquire)) {
    }
    hookStarted = ctx.requestSlowSnapshot();
  });
  go.store(true, std::memory_order_release);
  javaScriptPart();
  scheduler.join();
  return hookStarted;
}

class BusinessTransactionContextRaces : public ::testing::Test {
 protected:
  BusinessTransactionContextRaces() : state_(std::make_shared<TestAppAgentState>(logger_)), registry_(*state_) {
    logger_.setMinLevel(LogLevel::INFO);
    NodePropertiesManager& properties = state_->agentState().nodePropertiesManager();
    properties.updateProperty("max-snapshots-per-minute", "100000");
    properties.updateProperty("max-error-snapshots-per-minute", "100000");
    properties.updateProperty("max-continuing-snapshots-per-minute", "100000");
  }

  SnapshotOverflowHandler& limits() { return registry_.snapshotOverflowHandler(); }

  static constexpr int kRounds = 300;
  CapturingLogger logger_;
  std::shared_ptr<TestAppAgentState> state_;
  FakeRegistryServices registry_;
};

TEST_F(BusinessTransactionContextRaces, ErrorSnapshotAgainstTheSlowHook) {
  for (int round = 0; round < kRounds; ++round) {
    // A fresh transaction each round: its own limit is two error snapshots a
    // minute.
    auto ctx = TestBusinessTransactionContext::make("", state_);
    ctx->setBusinessTransaction(registeredTransaction(registry_), {});
    ctx->start();
    const std::uint64_t originatingBefore = limits().origSnapshotsThisMinute();
    const std::uint64_t errorsBefore = limits().errorSnapshotsThisMinute();
    const bool hookStarted =
        raceTheSlowHook(*ctx, [&] { ctx->reportError("", "E", "", "m", "", "", {}, 500, true, true); });

    EXPECT_TRUE(ctx->hasSnapshot());
    // Whichever came second found the record: one admission in all.
    const std::uint64_t originating = limits().origSnapshotsThisMinute() - originatingBefore;
    const std::uint64_t errors = limits().errorSnapshotsThisMinute() - errorsBefore;
    EXPECT_EQ(1u, originating + errors);
    EXPECT_EQ(hookStarted, originating == 1);
    EXPECT_EQ(hookStarted ? SnapshotKind::BT_SNAPSHOT_ORIGINATING : SnapshotKind::BT_SNAPSHOT_ERROR,
              ctx->snapshotKind());
    // The error relabels the record either way.
    EXPECT_EQ(SnapshotTrigger::ERROR_SAMPLING, ctx->snapshotTrigger());
    EXPECT_EQ("true", ctx->correlationHeader().getValue("snapenable"));
    EXPECT_EQ(1u, ctx->errorCount());
  }
}

TEST_F(BusinessTransactionContextRaces, DataAddedWhileTheSlowHookCreatesTheRecord) {
  auto bt = registeredTransaction(registry_);
  for (int round = 0; round < kRounds; ++round) {
    auto ctx = TestBusinessTransactionContext::make("", state_);
    ctx->setBusinessTransaction(bt, {});
    ctx->start();
    const bool hookStarted = raceTheSlowHook(*ctx, [&] {
      for (int i = 0; i < 20; ++i) ctx->addData(1, "k" + std::to_string(i), "v");
    });
    ASSERT_TRUE(hookStarted);
    ASSERT_NE(nullptr, ctx->snapshotRecord());
    // What came after the record was created is in it, in order.
    const auto& items = ctx->snapshotRecord()->businessdata();
    ASSERT_LE(items.size(), 20);
    for (int i = 0; i < items.size(); ++i) {
      EXPECT_EQ("k" + std::to_string(20 - items.size() + i), items[i].name());
    }
  }
}

// Each exit call writes its text from the context's header when it starts
// while the hook marks it "snapenable"; that insert may grow the pairs.
TEST_F(BusinessTransactionContextRaces, ExitCallsCreatedWhileTheSlowHookMarksTheHeader) {
  auto bt = registeredTransaction(registry_);
  std::string header = "appId=5*acctguid=" + state_->agentState().nodeIdentity().accountGUID;
  for (int i = 0; i < 40; ++i) header += "*extra" + std::to_string(i) + "=v";
  for (int round = 0; round < kRounds; ++round) {
    auto ctx = TestBusinessTransactionContext::make(header, state_);
    ctx->setBusinessTransaction(bt, {});
    ctx->start();
    ctx->realHeaders = true;
    std::vector<std::unique_ptr<ExitCall>> calls;
    const bool hookStarted = raceTheSlowHook(*ctx, [&] {
      for (int i = 0; i < 8; ++i) {
        calls.push_back(std::make_unique<ExitCall>(*ctx, -1));
        calls.back()->start();
      }
    });
    ASSERT_TRUE(hookStarted);
    // A call started after the hook carries the mark in the text made at
    // its start.
    calls.push_back(std::make_unique<ExitCall>(*ctx, -1));
    calls.back()->start();
    EXPECT_NE(calls.back()->outgoingHeader().find("*snapenable=true*"), std::string::npos)
        << calls.back()->outgoingHeader();
  }
}

TEST_F(BusinessTransactionContextRaces, NothingStartsAfterTheStop) {
  auto bt = registeredTransaction(registry_);
  std::uint64_t handedOver = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto ctx = TestBusinessTransactionContext::make("", state_);
    ctx->setBusinessTransaction(bt, {});
    ctx->start();
    const std::uint64_t before = limits().origSnapshotsThisMinute();
    const bool hookStarted = raceTheSlowHook(*ctx, [&] { ctx->stop(); });
    EXPECT_EQ(ContextState::STOPPED, ctx->state());
    // A record the hook made before the stop left with the stop; none after.
    EXPECT_FALSE(ctx->hasSnapshot());
    EXPECT_EQ(hookStarted ? 1u : 0u, limits().origSnapshotsThisMinute() - before);
    handedOver += hookStarted ? 1 : 0;
    EXPECT_FALSE(ctx->requestSlowSnapshot());
  }
  google::protobuf::RepeatedPtrField<RequestSegmentData> rsds;
  state_->snapshotManager().moveQueuedSnapshots(rsds);
  EXPECT_EQ(handedOver, static_cast<std::uint64_t>(rsds.size()));
}

}  // namespace
}  // namespace agent
}  // namespace zent
