/*
 * Drives a SlowTransactionChecker by hand: a manual scheduler records how the timer is armed and
 * fires it on request, and the clock is a lambda, so deadlines are exact and nothing waits.
 * addContext queues a target by start time plus threshold; a firing pops what is due, requests
 * snapshots and re-arms for the next live target. The checker does not keep queued targets alive,
 * so a test must hold its own pointer for as long as a target should count. References taken
 * during a firing end up in the release queue, which several checkers may share.
 */
#include "app_agent/snapshots/slow_transaction_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_agent/snapshots/deferred_release_queue.h"
#include "support/capturing_logger.h"
#include "support/fake_slow_request_target.h"
#include "support/manual_scheduler.h"
#include "support/recording_app_agent_delegate.h"

namespace zent {
namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogger;
using testing::FakeSlowRequestTarget;
using testing::ManualScheduler;
using testing::RecordingAppAgentDelegate;

constexpr std::int64_t kStart = 1700000000000;
// Must equal the name the checker registers its action under, because the scheduler is queried and
// fired by name.
const std::string kTimer = "SlowRequestTimer";

class SlowTransactionCheckerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSlowRequestTarget> target(std::int64_t threshold, std::int64_t start, const std::string& id) {
    auto t = std::make_shared<FakeSlowRequestTarget>(threshold, start, id);
    // The hook records the order of requests, including those that are then refused or throw.
    t->onRequest = [this](FakeSlowRequestTarget& self) { requested_.push_back(self.logIdentity()); };
    return t;
  }
  // The delay the timer is armed with, in ms (0: disarmed).
  std::int64_t armedMillis() const {
    // The cast truncates, so a delay below one millisecond would also read as 0.
    return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.armedDelay(kTimer)).count();
  }
  // The clock is moved first because the checker reads it during the firing. A failed ASSERT
  // leaves only this helper, not the calling test.
  void fireAt(std::int64_t now) {
    now_ = now;
    ASSERT_TRUE(scheduler_.fire(kTimer));
  }

  CapturingLogger logger_;
  ManualScheduler scheduler_;
  RecordingAppAgentDelegate delegate_;
  DeferredReleaseQueue releaseQueue_;
  std::int64_t now_ = kStart;
  // Declared after the objects it is given and after now_, so it is built after them and destroyed
  // before them.
  SlowTransactionChecker checker_{logger_, scheduler_, delegate_, releaseQueue_, [this] { return now_; }};
  std::vector<std::string> requested_;
};

TEST_F(SlowTransactionCheckerTest, RegistersItsTimerUnarmed) {
  EXPECT_TRUE(scheduler_.hasAction(kTimer));
  EXPECT_EQ(armedMillis(), 0);
  EXPECT_EQ(checker_.scheduledDeadline(), 0);
}

TEST_F(SlowTransactionCheckerTest, AContextWithoutThresholdIsNeverQueued) {
  checker_.addContext(target(0, kStart, "none"));
  // The temporary target is already dead here, but dead entries still count until popped or
  // purged, so 0 proves that it was never queued.
  EXPECT_EQ(checker_.queuedCount(), 0u);
  EXPECT_EQ(scheduler_.rescheduleCount(), 0u);
}

TEST_F(SlowTransactionCheckerTest, TheEarliestDeadlineArmsTheTimer) {
  auto slow500 = target(500, kStart, "c500");
  auto slow200 = target(200, kStart, "c200");
  checker_.addContext(slow500);
  EXPECT_EQ(armedMillis(), 500);
  checker_.addContext(slow200);
  EXPECT_EQ(armedMillis(), 200);
  EXPECT_EQ(checker_.scheduledDeadline(), kStart + 200);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "scheduling new timer with timeout 200"));

  // A later deadline does not re-arm.
  scheduler_.clearReschedules();
  auto slow300 = target(300, kStart, "c300");
  checker_.addContext(slow300);
  EXPECT_EQ(scheduler_.rescheduleCount(), 0u);

  // A deadline equal to the current time is already due; the targets at 300 and 500 are not.
  fireAt(kStart + 200);
  EXPECT_EQ(requested_, std::vector<std::string>({"c200"}));
  EXPECT_EQ(delegate_.slowSnapshots(), std::vector<BusinessTransactionContext*>({slow200->businessTransactionContext()}));
  EXPECT_EQ(armedMillis(), 100);  // time left to the 300 ms deadline
  EXPECT_EQ(checker_.scheduledDeadline(), kStart + 300);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "starting slow snapshot for ctx c200"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "starting next timer for c300 with timeout 100"));

  // Several due at one firing: each in deadline order, then disarmed.
  fireAt(kStart + 900);
  EXPECT_EQ(requested_, std::vector<std::string>({"c200", "c300", "c500"}));
  EXPECT_EQ(delegate_.slowSnapshots().size(), 3u);
  EXPECT_EQ(armedMillis(), 0);
  EXPECT_EQ(checker_.scheduledDeadline(), 0);
  EXPECT_EQ(checker_.queuedCount(), 0u);
}

// The delay is start + threshold - now, raised to at least 1 ms because a delay of 0 would disarm
// the timer. With threshold 200, an offset of -150 leaves 50, -200 leaves 0 and is raised to 1,
// and 400 leaves 600.
TEST_F(SlowTransactionCheckerTest, DeadlinesCountFromTheStartTime) {
  struct Case {
    std::int64_t startOffset;  // start time relative to now
    std::int64_t armed;        // ms
  };
  // Started 150 ms ago: 50 ms left; long ago: at least 1 ms; ahead: more.
  for (const Case& c : {Case{-150, 50}, Case{-10000, 1}, Case{-200, 1}, Case{400, 600}}) {
    ManualScheduler scheduler;
    // Each case gets its own checker, since an earlier deadline left from a previous case would
    // keep the timer from being re-armed.
    SlowTransactionChecker checker(logger_, scheduler, delegate_, releaseQueue_, [] { return kStart; });
    auto t = target(200, kStart + c.startOffset, "c");
    checker.addContext(t);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.armedDelay(kTimer)).count(), c.armed)
        << c.startOffset;
  }
}

TEST_F(SlowTransactionCheckerTest, AnEarlyFiringStartsNothing) {
  auto t = target(200, kStart + 1000, "ahead");  // a start time set in the future
  checker_.addContext(t);
  EXPECT_EQ(armedMillis(), 1200);
  // The checker compares deadlines with the clock instead of relying on the firing itself: 1200 -
  // 200 leaves 1000 ms, so the target stays queued.
  fireAt(kStart + 200);
  EXPECT_EQ(t->requests.load(), 0);
  EXPECT_EQ(armedMillis(), 1000);
  fireAt(kStart + 1200);  // due once the deadline has passed
  EXPECT_EQ(t->requests.load(), 1);
  EXPECT_EQ(armedMillis(), 0);
}

TEST_F(SlowTransactionCheckerTest, DeadContextsAreSkipped) {
  auto early = target(100, kStart, "early");
  auto late = target(400, kStart, "late");
  checker_.addContext(early);
  checker_.addContext(late);
  // This drops the last reference, yet the timer stays armed for 100 ms; the firing finds the dead
  // entry, discards it and re-arms with 400 - 100 = 300.
  early.reset();  // finished before its deadline
  fireAt(kStart + 100);
  EXPECT_TRUE(requested_.empty());
  EXPECT_EQ(armedMillis(), 300);  // the next live entry decides
  EXPECT_EQ(checker_.queuedCount(), 1u);
}

TEST_F(SlowTransactionCheckerTest, AFiringWithAnEmptyQueueDisarms) {
  fireAt(kStart);
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "slow timer fired with no bts in queue"));
  // Disarming is an explicit reschedule with delay 0, not merely the absence of a new one.
  ASSERT_EQ(scheduler_.rescheduleCount(), 1u);
  EXPECT_EQ(scheduler_.reschedules()[0].name, kTimer);
  EXPECT_EQ(scheduler_.reschedules()[0].delay, 0ns);
}

TEST_F(SlowTransactionCheckerTest, ARefusedOrThrowingRequestIsPoppedAndTheTimerStaysArmed) {
  auto refused = target(100, kStart, "refused");
  refused->startsSnapshot = false;
  auto failing = target(150, kStart, "failing");
  failing->throwOnRequest = true;
  auto later = target(1000, kStart, "later");
  checker_.addContext(refused);
  checker_.addContext(failing);
  checker_.addContext(later);
  fireAt(kStart + 200);
  // Both were due and are popped without a retry. The exception is confined to its own target, so
  // the timer is still re-armed for the last one, 1000 - 200 = 800 ms.
  EXPECT_EQ(requested_, std::vector<std::string>({"refused", "failing"}));
  // The delegate hears only of requests that really started a snapshot.
  EXPECT_TRUE(delegate_.slowSnapshots().empty());
  EXPECT_TRUE(logger_.has("agent", LogLevel::ERROR, "Failed to start slow snapshot: snapshot failure"));
  EXPECT_EQ(checker_.queuedCount(), 1u);
  EXPECT_EQ(armedMillis(), 800);
}

TEST_F(SlowTransactionCheckerTest, AFailingLoggerStillQueuesAndArms) {
  logger_.throwOnLog("disk full", false);
  checker_.addContext(target(100, kStart, "c"));
  // A log call that throws must not cost the entry or its timer; a target queued without an armed
  // timer would go unnoticed.
  EXPECT_EQ(checker_.queuedCount(), 1u);
  EXPECT_EQ(armedMillis(), 100);
  EXPECT_FALSE(logger_.errors().empty());
}

TEST_F(SlowTransactionCheckerTest, DeadEntriesArePurgedWhenTheHeapDoubles) {
  auto keep = target(100000, kStart, "keep");
  checker_.addContext(keep);
  for (int i = 0; i < 63; ++i) checker_.addContext(target(100000, kStart, "gone"));  // released at once
  EXPECT_EQ(checker_.queuedCount(), 64u);
  // The purge runs before the insertion: of 64 entries only the first is alive, and the new one
  // makes 2.
  checker_.addContext(target(100000, kStart, "gone"));  // reaches 64: purged first
  EXPECT_EQ(checker_.queuedCount(), 2u);

  // 63 live entries: the next purge keeps them and waits for 126.
  std::vector<std::shared_ptr<FakeSlowRequestTarget>> alive;
  for (int i = 0; i < 62; ++i) {
    alive.push_back(target(100000, kStart, "alive"));
    checker_.addContext(alive.back());
  }
  // One live entry, one dead and 62 live ones. That the dead one is still counted shows that the
  // limit stayed at 64 and did not drop to twice the single survivor.
  EXPECT_EQ(checker_.queuedCount(), 64u);
  // The first of these finds 64 entries, purges to 63 live ones and sets the limit to 126; with it
  // and the other 62 the count reaches 126.
  for (int i = 0; i < 63; ++i) checker_.addContext(target(100000, kStart, "gone"));
  EXPECT_EQ(checker_.queuedCount(), 126u);
  checker_.addContext(target(100000, kStart, "gone"));
  EXPECT_EQ(checker_.queuedCount(), 64u);
}

TEST_F(SlowTransactionCheckerTest, ReferencesTakenByTheTimerAreReleasedAtTheNextAddContext) {
  int destroyed = 0;
  auto t = target(100, kStart, "c");
  t->onDestroyed = [&destroyed](std::thread::id) { ++destroyed; };
  auto next = target(500, kStart, "next");
  next->onDestroyed = [&destroyed](std::thread::id) { ++destroyed; };
  checker_.addContext(t);
  checker_.addContext(next);
  fireAt(kStart + 100);
  EXPECT_EQ(releaseQueue_.size(), 2u);  // the due one and the one looked at for re-arming
  t.reset();
  next.reset();
  // The test's own pointers are gone, so the release queue now holds the last references. This
  // keeps destructors from running inside the firing.
  EXPECT_EQ(destroyed, 0);

  // Another checker sharing the queue releases them.
  ManualScheduler otherScheduler;
  SlowTransactionChecker other(logger_, otherScheduler, delegate_, releaseQueue_, [this] { return now_; });
  // A null target is accepted and still empties the release queue.
  other.addContext(nullptr);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(releaseQueue_.size(), 0u);
}

TEST_F(SlowTransactionCheckerTest, AFiringAfterTheCheckerIsGoneDoesNothing) {
  ManualScheduler scheduler;
  auto checker = std::make_unique<SlowTransactionChecker>(logger_, scheduler, delegate_, releaseQueue_,
                                                          [] { return kStart; });
  // Already 400 ms overdue, so a checker that still existed would request it at this firing.
  auto t = target(100, kStart - 500, "c");
  checker->addContext(t);
  checker.reset();
  // The action is still registered after the checker is destroyed, so it must notice that by
  // itself.
  EXPECT_TRUE(scheduler.fire(kTimer));
  EXPECT_EQ(t->requests.load(), 0);
}

}  // namespace
}  // namespace agent
}  // namespace zent
