#include "app_agent/snapshots/slow_transaction_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "agent/scheduler.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "support/capturing_logger.h"
#include "support/fake_slow_request_target.h"
#include "support/recording_app_agent_delegate.h"

namespace zent {
namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeSlowRequestTarget;

// Waits until the condition holds (10 s at most: a safety net for a broken
// timer, not a measurement).
template <typename Condition>
bool waitUntil(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SlowTransactionCheckerThreads : public ::testing::Test {
 protected:
  SlowTransactionCheckerThreads() { logger_.setMinLevel(LogLevel::INFO); }

  // A target that counts its requests and its destructions, and notes a
  // destructor that ran anywhere but on the test thread.
  std::shared_ptr<FakeSlowRequestTarget> target(std::int64_t thresholdMillis) {
    auto t = std::make_shared<FakeSlowRequestTarget>(thresholdMillis, SlowTransactionChecker::systemClock());
    created_.fetch_add(1);
    t->onRequest = [this](FakeSlowRequestTarget&) { requested_.fetch_add(1); };
    t->onDestroyed = [this](std::thread::id id) {
      destroyed_.fetch_add(1);
      if (id != testThread_) foreignDestructions_.fetch_add(1);
    };
    return t;
  }

  testing::CapturingLogger logger_;
  testing::RecordingAppAgentDelegate delegate_;
  DeferredReleaseQueue releaseQueue_;
  const std::thread::id testThread_ = std::this_thread::get_id();
  std::atomic<int> created_{0};
  std::atomic<int> destroyed_{0};
  std::atomic<int> requested_{0};
  std::atomic<int> foreignDestructions_{0};
};

TEST_F(SlowTransactionCheckerThreads, TargetsDieOnTheThreadThatAddsThemWhileTheTimerFires) {
  Scheduler scheduler(false);
  auto checker = std::make_unique<SlowTransactionChecker>(logger_, scheduler, delegate_, releaseQueue_);
  scheduler.start();
  {
    std::deque<std::shared_ptr<FakeSlowRequestTarget>> running;
    for (int i = 0; i < 3000 || requested_.load() == 0; ++i) {
      running.push_back(target(1 + i % 3));
      checker->addContext(running.back());
      if (running.size() > 20) running.pop_front();  // finished: JavaScript dropped its handle
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
      if (i > 100000) break;
    }
    ASSERT_TRUE(waitUntil([&] { return requested_.load() > 0; }));
    ASSERT_TRUE(scheduler.stop());
  }
  checker.reset();  // after the scheduler stopped
  releaseQueue_.releaseAll();
  EXPECT_EQ(destroyed_.load(), created_.load());
  EXPECT_EQ(foreignDestructions_.load(), 0);
  EXPECT_EQ(static_cast<int>(delegate_.slowSnapshots().size()), requested_.load());
}

TEST_F(SlowTransactionCheckerThreads, ATargetRetiredByOneCheckerIsReleasedByAnother) {
  Scheduler schedulerA(false);
  Scheduler schedulerB(false);
  SlowTransactionChecker checkerA(logger_, schedulerA, delegate_, releaseQueue_);
  SlowTransactionChecker checkerB(logger_, schedulerB, delegate_, releaseQueue_);
  schedulerA.start();
  schedulerB.start();

  auto t = target(1);
  checkerA.addContext(t);
  // The due target goes to the release queue after its request.
  ASSERT_TRUE(waitUntil([&] { return releaseQueue_.size() == 1; }));
  EXPECT_EQ(requested_.load(), 1);
  t.reset();
  EXPECT_EQ(destroyed_.load(), 0);

  checkerB.addContext(target(0));  // never queued, but empties the release queue
  EXPECT_EQ(destroyed_.load(), 2);
  EXPECT_EQ(foreignDestructions_.load(), 0);
  schedulerA.stop();
  schedulerB.stop();
}

}  // namespace
}  // namespace agent
}  // namespace zent
