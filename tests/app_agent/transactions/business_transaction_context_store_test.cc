#include "app_agent/transactions/business_transaction_context_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/log.h"
#include "support/capturing_logger.h"
#include "support/fake_slow_request_target.h"
#include "support/recording_app_agent_delegate.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::FakeSlowRequestTarget;
using testing::RecordingAppAgentDelegate;

constexpr std::int64_t kNow = 1700000000000;
constexpr std::int64_t kSecond = 1000;

// Records drops and runs a hook inside the callback, as the binding's
// delegate calls back into the agent.
class HookedDelegate : public RecordingAppAgentDelegate {
 public:
  void businessTransactionDropped(BusinessTransactionContext* context) override {
    RecordingAppAgentDelegate::businessTransactionDropped(context);
    if (onDropped) onDropped(context);
  }
  std::function<void(BusinessTransactionContext*)> onDropped;
};

class ContextStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSlowRequestTarget> started(std::int64_t secondsAgo, const std::string& identity) {
    auto context = std::make_shared<FakeSlowRequestTarget>(100, kNow - secondsAgo * kSecond, identity);
    store_.add(context);
    return context;
  }
  static BusinessTransactionContext* handle(const std::shared_ptr<FakeSlowRequestTarget>& context) {
    return context->businessTransactionContext();
  }

  CapturingLogger logger_;
  HookedDelegate delegate_;
  std::int64_t now_ = kNow;
  BusinessTransactionContextStore store_{logger_, delegate_, [this] { return now_; }};
};

TEST_F(ContextStoreTest, EmptyStorePurgesNothing) {
  store_.purge();
  EXPECT_TRUE(delegate_.dropped.empty());
  EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(ContextStoreTest, YoungFrontStopsThePurgeEvenBeforeOlderContexts) {
  auto old = started(400, "ctx-400");
  auto young = started(200, "ctx-200");
  auto setBack = started(500, "ctx-500");  // its caller set the start time back

  store_.purge();
  ASSERT_EQ(delegate_.dropped.size(), 1u);
  EXPECT_EQ(delegate_.dropped[0], handle(old));
  EXPECT_EQ(logger_.lines().size(), 1u);
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "Purge BT context ctx-400"));
  EXPECT_EQ(store_.size(), 2u);

  store_.purge();  // the young one still stands in front
  EXPECT_EQ(delegate_.dropped.size(), 1u);

  now_ += 101 * kSecond;  // the young one is now 301 s old
  store_.purge();
  ASSERT_EQ(delegate_.dropped.size(), 3u);
  EXPECT_EQ(delegate_.dropped[1], handle(young));
  EXPECT_EQ(delegate_.dropped[2], handle(setBack));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(ContextStoreTest, ExactlyFiveMinutesStays) {
  auto boundary = std::make_shared<FakeSlowRequestTarget>(100, kNow - kContextPurgeAgeMillis, "edge");
  store_.add(boundary);
  store_.purge();
  EXPECT_TRUE(delegate_.dropped.empty());
  EXPECT_EQ(store_.size(), 1u);
  now_ += 1;
  store_.purge();
  EXPECT_EQ(delegate_.dropped.size(), 1u);
}

TEST_F(ContextStoreTest, DestroyedContextsLeaveSilently) {
  auto gone = started(400, "gone");
  auto young = started(10, "young");
  gone.reset();  // stopped and destroyed: only the weak entry is left
  store_.purge();
  EXPECT_TRUE(delegate_.dropped.empty());
  EXPECT_TRUE(logger_.lines().empty());
  EXPECT_EQ(store_.size(), 1u);
}

TEST_F(ContextStoreTest, ContextsGoneBeforeTheNextStartLeaveNoEntriesBehindALongOne) {
  auto longRunning = started(10, "long");
  for (int i = 0; i < 50; ++i) started(1, "short");  // each destroyed before the next starts
  EXPECT_LE(store_.size(), 2u);
  auto young = started(1, "young");
  now_ += kContextPurgeAgeMillis;
  store_.purge();
  ASSERT_EQ(delegate_.dropped.size(), 2u);
  EXPECT_EQ(delegate_.dropped[0], handle(longRunning));
  EXPECT_EQ(delegate_.dropped[1], handle(young));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(ContextStoreTest, DelegateMayReenterAndOwnsTheLastReference) {
  auto first = started(450, "first");
  auto second = started(350, "second");
  auto inside = std::make_shared<FakeSlowRequestTarget>(100, kNow, "added-inside");
  BusinessTransactionContext* const firstHandle = handle(first);
  bool firstDestroyed = false;
  first->onDestroyed = [&](std::thread::id) { firstDestroyed = true; };
  std::vector<std::size_t> sizesSeen;
  delegate_.onDropped = [&](BusinessTransactionContext*) {
    sizesSeen.push_back(store_.size());  // would deadlock if the purge held the lock
    if (sizesSeen.size() == 1) {
      first.reset();  // the host lets go of its handle, as the binding's delegate does
      EXPECT_FALSE(firstDestroyed);  // the purge still holds it
      store_.add(inside);
      store_.purge();  // a nested purge takes the next old one
    }
  };
  store_.purge();
  EXPECT_TRUE(firstDestroyed);
  ASSERT_EQ(delegate_.dropped.size(), 2u);
  EXPECT_EQ(delegate_.dropped[0], firstHandle);
  EXPECT_EQ(delegate_.dropped[1], handle(second));
  EXPECT_EQ(sizesSeen, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(store_.size(), 1u);  // the young context added inside
}

TEST_F(ContextStoreTest, FailingLoggerAndDelegateStillPurgeEveryOldContext) {
  auto a = started(400, "a");
  auto b = started(390, "b");
  logger_.throwOnLog("disk full", /*once=*/true);
  int calls = 0;
  delegate_.onDropped = [&](BusinessTransactionContext*) {
    if (++calls == 1) throw std::runtime_error("host failure");
  };
  store_.purge();
  EXPECT_EQ(delegate_.dropped.size(), 2u);  // the failed log line still reported the context
  EXPECT_EQ(logger_.errors().size(), 1u);
  EXPECT_TRUE(logger_.contains("host failure"));
  EXPECT_EQ(store_.size(), 0u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
