// A transaction context over the real agent state parts, correlation header,
// business transaction and snapshot limits: its request GUID by the class of
// the incoming header, its identity text, binding, times, the snapshot record
// and the in-flight slow snapshot with its admission.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/guid.h"
#include "agent/log.h"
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

using metrics::MetricPathHop;
using testing::CapturingLogger;
using testing::FakeRegistryServices;
using testing::TestAppAgentState;
using testing::TestBusinessTransactionContext;

constexpr std::int64_t kOurApp = 5;
const char kOurAccount[] = "acct-1";

class BusinessTransactionContextTest : public ::testing::Test {
 protected:
  BusinessTransactionContextTest()
      : state_(std::make_shared<TestAppAgentState>(logger_)), registry_(*state_) {
    state_->agentState().nodeIdentity().applicationId = kOurApp;
    state_->agentState().nodeIdentity().accountGUID = kOurAccount;
    state_->setNow(1000000);
  }

  std::shared_ptr<TestBusinessTransactionContext> context(const std::string& header = "") {
    return TestBusinessTransactionContext::make(header, state_);
  }

  // A transaction with static thresholds slow 300 and very slow 400.
  std::shared_ptr<BusinessTransaction> transaction(const std::string& name = "Checkout") {
    auto record = std::make_unique<BusinessTransactionRecord>();
    record->set_internalname(name);
    record->set_entrypointtype("NODEJS_WEB");
    auto bt = std::make_shared<BusinessTransaction>(registry_, std::move(record), true);
    BTRequestThresholds thresholds;
    thresholds.mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
    thresholds.mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(300);
    thresholds.mutable_startingnodeextremelyslowthreshold()->set_evaluationtype("STATIC");
    thresholds.mutable_startingnodeextremelyslowthreshold()->set_staticthresholdinmillis(400);
    bt->setThresholds(thresholds);
    bt->updateThresholdsFromStatistics();
    return bt;
  }

  SnapshotOverflowHandler& limits() { return registry_.snapshotOverflowHandler(); }

  static std::string address(const BusinessTransactionContext& context) {
    std::ostringstream out;
    out << static_cast<const void*>(&context);
    return out.str();
  }

  CapturingLogger logger_;
  std::shared_ptr<TestAppAgentState> state_;
  FakeRegistryServices registry_;
};

TEST_F(BusinessTransactionContextTest, RequestGuidByHeaderClass) {
  const std::string guid = generateGuid();
  const std::string ours = std::string("appId=5*acctguid=") + kOurAccount;
  const struct {
    std::string header;
    bool keepsGuid;
    const char* traceKind;  // null: no TRACE line
  } cases[] = {
      {"", false, "originating"},
      {ours + "*guid=" + guid, true, nullptr},
      {ours + "*guid=" + guid + "*notxdetect=true", false, "disabled"},
      {"appId=6*acctguid=acct-1*guid=" + guid, false, nullptr},           // another application
      {"appId=5*acctguid=acct-2*guid=" + guid, false, nullptr},           // another account
      {"appId=5*guid=" + guid, false, nullptr},                           // no account
      {ours, false, nullptr},                                             // no guid
      {ours + "*guid=", false, nullptr},                                  // empty guid
      {ours + "*guid=not-a-guid", false, nullptr},                        // not a GUID text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    logger_.clear();
    auto ctx = context(c.header);
    EXPECT_EQ(c.header.empty(), ctx->isOriginating());
    if (c.keepsGuid) {
      EXPECT_EQ(guid, ctx->requestGuid());
    } else {
      EXPECT_NE(guid, ctx->requestGuid());
      EXPECT_TRUE(isGuidText(ctx->requestGuid()));
    }
    const bool traced = logger_.contains("correlation header for transaction");
    EXPECT_EQ(c.traceKind != nullptr, traced);
    if (c.traceKind) {
      EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::TRACE,
                              std::string("found a ") + c.traceKind + " correlation header for transaction " +
                                  address(*ctx)));
    }
  }
}

TEST_F(BusinessTransactionContextTest, IdentityTextAndBinding) {
  auto ctx = context();
  EXPECT_EQ(" id: " + address(*ctx) + " (No assigned BT)", ctx->identityText());

  auto bt = transaction();
  const std::vector<MetricPathHop> chain{{"frontend", "", "HTTP", {4}}};
  ctx->setBusinessTransaction(bt, chain);
  EXPECT_EQ(" id: " + address(*ctx) + " (bt=NODEJS_WEB:Checkout)", ctx->identityText());
  EXPECT_EQ(300, ctx->slowThreshold());
  EXPECT_EQ(chain, ctx->upstreamChain());

  // Later threshold changes do not reach the context; a second bind warns
  // and changes nothing.
  BTRequestThresholds slower;
  slower.mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
  slower.mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(900);
  bt->setThresholds(slower);
  ctx->setBusinessTransaction(transaction("Other"), {});
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN, "Business transaction already set for " + ctx->identityText()));
  EXPECT_EQ(&ctx->businessTransaction(), bt.get());
  EXPECT_EQ(300, ctx->slowThreshold());
  EXPECT_EQ(chain, ctx->upstreamChain());

  ctx->setUpstream(8, true, true, false);
  const UpstreamIdentity upstream = ctx->upstreamIdentity();
  EXPECT_EQ(8, upstream.appId);
  EXPECT_TRUE(upstream.crossApp);
  EXPECT_EQ(&ctx->upstreamChain(), &upstream.chain);
}

TEST_F(BusinessTransactionContextTest, TimesComeFromTheSessionClockUnlessTheCallerSetsThem) {
  auto ctx = context();
  ctx->setBusinessTransaction(transaction(), {});
  EXPECT_EQ(ContextState::CREATED, ctx->state());
  ctx->start();
  EXPECT_EQ(ContextState::STARTED, ctx->state());
  EXPECT_EQ(1000000, ctx->getStartTime());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "starting transaction " + ctx->identityText()));

  ctx->setStartTime(999000);
  EXPECT_EQ(999000, ctx->getStartTime());
  state_->setNow(1000500);
  ctx->start();  // a second start restarts the measured clock only
  EXPECT_EQ(999000, ctx->getStartTime());

  EXPECT_EQ(0, ctx->getTimeTaken());
  ctx->setTimeTaken(250);
  EXPECT_EQ(250, ctx->getTimeTaken());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Overriding time taken for business transaction " + address(*ctx) + " to 250"));
}

TEST_F(BusinessTransactionContextTest, SlowHookNeedsAStartedBoundContextWithoutSnapshot) {
  auto unbound = context();
  unbound->setState(ContextState::STARTED);
  EXPECT_FALSE(unbound->requestSlowSnapshot());

  auto ctx = context();
  ctx->setBusinessTransaction(transaction(), {});
  EXPECT_FALSE(ctx->requestSlowSnapshot());  // not started yet
  ctx->start();
  ASSERT_TRUE(ctx->requestSlowSnapshot());
  EXPECT_TRUE(ctx->hasSnapshot());
  EXPECT_EQ(SnapshotKind::BT_SNAPSHOT_ORIGINATING, ctx->snapshotKind());
  EXPECT_EQ(SnapshotTrigger::INFLIGHT_SLOW_SESSION, ctx->snapshotTrigger());
  EXPECT_TRUE(ctx->correlationHeader().isSnapshotEnabled());
  EXPECT_EQ(1u, limits().concurrentOrigSnapshotsCount());

  // A context that has a snapshot asks for no second admission.
  EXPECT_FALSE(ctx->requestSlowSnapshot());
  EXPECT_EQ(1u, limits().origSnapshotsThisMinute());

  ctx->setState(ContextState::STOPPED);
  auto other = context();
  other->setBusinessTransaction(transaction(), {});
  other->start();
  other->setState(ContextState::WAITING_FOR_EXIT_CALLS);
  EXPECT_FALSE(other->requestSlowSnapshot());

  // The admission is returned when the context goes.
  ctx.reset();
  EXPECT_EQ(0u, limits().concurrentOrigSnapshotsCount());
}

TEST_F(BusinessTransactionContextTest, AdmissionPerKindAndRefusal) {
  auto continuing = context("appId=5*acctguid=acct-1*btid=3");
  continuing->setBusinessTransaction(transaction(), {});
  continuing->start();
  ASSERT_TRUE(continuing->requestSlowSnapshot());
  EXPECT_EQ(SnapshotKind::BT_SNAPSHOT_CONTINUING, continuing->snapshotKind());
  EXPECT_EQ(1u, limits().concurrentContSnapshotsCount());
  continuing.reset();
  EXPECT_EQ(0u, limits().concurrentContSnapshotsCount());

  state_->agentState().nodePropertiesManager().updateProperty("max-originating-concurrent-snapshots", "0");
  auto refused = context();
  refused->setBusinessTransaction(transaction(), {});
  refused->start();
  EXPECT_FALSE(refused->requestSlowSnapshot());
  EXPECT_FALSE(refused->hasSnapshot());
  EXPECT_EQ(SnapshotKind::BT_SNAPSHOT_NONE, refused->snapshotKind());
  EXPECT_FALSE(refused->correlationHeader().isSnapshotEnabled());
  refused.reset();
  EXPECT_EQ(0u, limits().concurrentOrigSnapshotsCount());

  // A context without transaction returns nothing when it goes.
  auto unbound = context();
  unbound->createSnapshot();
  unbound.reset();
  EXPECT_EQ(0u, limits().concurrentOrigSnapshotsCount());
}

TEST_F(BusinessTransactionContextTest, SlowTimeTakenOverrideStartsTheSnapshot) {
  const struct {
    std::int64_t timeTaken;
    bool starts;
  } cases[] = {{300, false}, {301, true}, {5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeTaken);
    auto ctx = context();
    EXPECT_FALSE(ctx->checkSlowAfterTimeTaken());  // no transaction
    ctx->setBusinessTransaction(transaction(), {});
    ctx->start();
    ctx->setTimeTaken(c.timeTaken);
    EXPECT_EQ(c.starts, ctx->checkSlowAfterTimeTaken());
    EXPECT_EQ(c.starts, ctx->hasSnapshot());
    EXPECT_FALSE(ctx->checkSlowAfterTimeTaken());  // at most one
  }
}

TEST_F(BusinessTransactionContextTest, CreateSnapshotOnce) {
  auto ctx = context();
  ctx->createSnapshot();
  ctx->createSnapshot();
  EXPECT_TRUE(ctx->hasSnapshot());
  EXPECT_TRUE(ctx->correlationHeader().isSnapshotEnabled());
  EXPECT_EQ(SnapshotTrigger::NONE, ctx->snapshotTrigger());
}

}  // namespace
}  // namespace agent
}  // namespace zent
