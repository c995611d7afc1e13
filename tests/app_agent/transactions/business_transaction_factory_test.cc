// The transaction factory: a context made after another one died (in the same
// memory when memory is reused) shows nothing of the earlier transaction.
// Contexts let go on other threads: business_transaction_factory_threads_isolated_test.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/node_identity.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_factory.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/capturing_logger.h"
#include "support/fake_transaction_sources.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::FakeRegistryServices;
using testing::TestAppAgentState;

// The fixture gives this node application 5 and account "acct-1", so a header text with both of
// these values comes from a caller of the same application and account.
constexpr std::int64_t kOurApp = 5;
const char kOurAccount[] = "acct-1";
const char kRequestGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class BusinessTransactionFactoryTest : public ::testing::Test {
 protected:
  // The record carries its id four parents up. With id 7 set there and the last argument false,
  // the transaction counts as known and waits for no registration. The clock stands at 1000000,
  // the start time the first test expects later.
  BusinessTransactionFactoryTest() : state_(std::make_shared<TestAppAgentState>(logger_)), registry_(*state_) {
    state_->agentState().nodeIdentity().applicationId = kOurApp;
    state_->agentState().nodeIdentity().accountGUID = kOurAccount;
    state_->setNow(1000000);
    auto record = std::make_unique<BusinessTransactionRecord>();
    record->set_internalname("Checkout");
    record->set_entrypointtype("NODEJS_WEB");
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(7);
    transaction_ = std::make_shared<BusinessTransaction>(registry_, std::move(record), false);
  }

  // An empty text gives a null header, not a parsed empty one, so the factory's path for a request
  // without a header is used as well.
  std::shared_ptr<BusinessTransactionContext> make(const std::string& headerText, const std::string& threadName) {
    std::unique_ptr<CorrelationHeader> header;
    if (!headerText.empty()) header = std::make_unique<CorrelationHeader>(headerText, 9, logger_);
    return factory_.create(std::move(header), state_, threadName);
  }

  // Order matters here: the state is built over the logger and the registry services over the
  // state. Destruction runs backwards, so the factory and the transaction go before the services
  // they were used with.
  CapturingLogger logger_;
  std::shared_ptr<TestAppAgentState> state_;
  FakeRegistryServices registry_;
  std::shared_ptr<BusinessTransaction> transaction_;
  BusinessTransactionFactory factory_;
};

// Each setter below leaves a value that differs from a new context's default, so anything carried
// over into the second context fails one of the later checks.
TEST_F(BusinessTransactionFactoryTest, NextContextShowsNothingOfTheLastOne) {
  // A continuing request that collects everything a context can hold.
  auto first = make(std::string("appId=5*acctguid=") + kOurAccount + "*btid=7*guid=" + kRequestGuid +
                        "*snapenable=true*cidfrom=3*cidto=9*etypeorder=HTTP",
                    "worker-1");
  first->setBusinessTransaction(transaction_, {{"3", "9", "HTTP", {}}});
  first->setUpstream(kOurApp, true, false, false);
  first->setEumEnabled(true);
  first->setClientRequestGuid("client-guid");
  first->setStartTime(123);
  first->setTimeTaken(456);
  first->start();
  auto call = std::make_unique<ExitCall>(*first, ExitCallKind::SYNCHRONOUS, "HTTP", "", "inventory", false, "", -1);
  first->exitCallCreated(std::move(call));
  first->reportError("", "E", "", "message", "", "", {}, 500, true, false);
  first->addData(static_cast<std::int32_t>(SnapshotDataType::USER_DATA), "user", "value");
  AnalyticsHttpData http;
  http.url = "/orders/17";
  first->addAnalyticsHttpData(http);
  first->addAnalyticsUserData("user", AnalyticsUserDataValue::text("value"));
  first->addProcessSnapshotGuid(GuidBytes{});
  // These three must hold first. If the earlier context had never taken the header's GUID, a
  // snapshot and an error, finding none of them in the next context would prove nothing.
  ASSERT_EQ(kRequestGuid, first->requestGuid());
  ASSERT_TRUE(first->hasSnapshot());
  ASSERT_TRUE(first->hasErrors());
  // Address and serial are read while the context lives. The reset drops the last reference, and
  // after it the address is only compared, never followed.
  const void* firstAddress = first.get();
  const std::uint64_t firstSerial = first->serial();
  first.reset();

  auto next = make("", "");
  EXPECT_EQ(firstAddress, next.get()) << "the memory of the last context is reused";
  // Because two contexts can have the same address one after the other, only the serial tells them
  // apart.
  EXPECT_NE(firstSerial, next->serial());
  EXPECT_FALSE(next->hasBusinessTransaction());
  EXPECT_TRUE(next->isOriginating());
  EXPECT_TRUE(next->correlationHeader().isEmpty());
  EXPECT_NE(kRequestGuid, next->requestGuid());
  // A GUID in text form is 32 hex digits and 4 hyphens, 36 characters, so a new GUID was made and
  // not merely the old one removed.
  EXPECT_EQ(36u, next->requestGuid().size());
  EXPECT_EQ("", next->threadName());
  EXPECT_EQ(ContextState::CREATED, next->state());
  EXPECT_EQ(0, next->getStartTime());
  EXPECT_EQ(0, next->getTimeTaken());
  EXPECT_EQ(0, next->slowThreshold());
  EXPECT_EQ(-1, next->upstreamAppId());
  EXPECT_FALSE(next->isCorrelated());
  EXPECT_TRUE(next->upstreamChain().empty());
  EXPECT_FALSE(next->isEumEnabled());
  EXPECT_EQ("", next->clientRequestGuid());
  EXPECT_FALSE(next->hasSnapshot());
  EXPECT_EQ(SnapshotKind::BT_SNAPSHOT_NONE, next->snapshotKind());
  EXPECT_EQ(SnapshotTrigger::NONE, next->snapshotTrigger());
  EXPECT_EQ("", next->snapshotRequestGuid());
  EXPECT_FALSE(next->hasErrors());
  EXPECT_TRUE(next->errors().empty());
  EXPECT_EQ(0, next->exitCallCount());
  EXPECT_TRUE(next->exitCalls().empty());
  EXPECT_EQ("", next->analyticsHttpData().url);
  EXPECT_TRUE(next->analyticsUserData().empty());
  EXPECT_TRUE(next->processSnapshotGuids().empty());
  EXPECT_FALSE(next->isDevMode());

  // Bound and started, it is a fresh originating transaction.
  next->setBusinessTransaction(transaction_, {});
  next->start();
  // Before the start the time was 0; the start takes it from the state's clock, which the fixture
  // set to 1000000, and not the 123 given to the first context.
  EXPECT_EQ(1000000, next->getStartTime());
  EXPECT_EQ(next->requestGuid(), next->correlationHeader().getGuid());
  EXPECT_FALSE(next->correlationHeader().isSnapshotEnabled());
}

// The context store and the slow-request timer hold weak pointers that
// outlive a context: its memory serves the next context all the same.
TEST_F(BusinessTransactionFactoryTest, MemoryServesTheNextContextWhileWeakPointersRemain) {
  auto first = make("", "");
  // A weak pointer keeps the shared pointer's control block alive after the object is gone. Where
  // object and control block share one allocation, it would also hold the object's memory, and the
  // next context could not get the same address.
  const std::weak_ptr<BusinessTransactionContext> watcher = first;
  const void* firstAddress = first.get();
  first.reset();
  ASSERT_TRUE(watcher.expired());
  auto next = make("", "");
  EXPECT_EQ(firstAddress, next.get());
  EXPECT_TRUE(next->correlationHeader().isEmpty());
}

}  // namespace
}  // namespace agent
}  // namespace zent
