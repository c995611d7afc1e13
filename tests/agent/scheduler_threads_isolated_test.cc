#include "agent/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/countdown_latch.h"

namespace zent {
namespace agent {
namespace {

using namespace std::chrono_literals;

// Records which callbacks ran, in order and on which thread.
class EventLog {
 public:
  void record(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex_);
    labels_.push_back(label);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  Scheduler::Callback recorder(const std::string& label) {
    return [this, label] { record(label); };
  }
  // Waits until the label has been recorded n times (10 s at most, a safety
  // net for a broken scheduler, not a measurement).
  bool waitFor(const std::string& label, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return countLocked(label) >= n; });
  }
  std::size_t count(const std::string& label) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(label);
  }
  std::vector<std::string> labels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return labels_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::size_t countLocked(const std::string& label) const {
    std::size_t n = 0;
    for (const auto& l : labels_) n += l == label ? 1 : 0;
    return n;
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> labels_;
  std::vector<std::thread::id> threads_;
};

TEST(CountdownLatchTest, WaitsUntilCountedDownToZeroOrTheTimeoutEnds) {
  CountdownLatch open(0);
  EXPECT_TRUE(open.wait(1ms));

  CountdownLatch closed(1);
  EXPECT_FALSE(closed.wait(1ms));

  CountdownLatch two;
  two.countUp();
  two.countUp();
  std::thread worker([&] {
    two.countDown();
    two.countDown();
  });
  EXPECT_TRUE(two.wait(0ms));  // below 1 ms: no limit
  worker.join();
  two.countDown();
  EXPECT_TRUE(two.wait(1ms));  // below zero is still done
}

TEST(SchedulerTest, OneShotActionsFireOncePerArmingOnTheSchedulerThread) {
  EventLog log;
  Scheduler scheduler(false);
  scheduler.addMutableTimedAction("early", 1ns, log.recorder("early"));  // expires before the loop runs
  scheduler.addMutableTimedAction("once", 0ns, log.recorder("once"));
  scheduler.addMutableTimedAction("once", 1ns, log.recorder("duplicate"));  // ignored: the first stays disarmed
  scheduler.addMutableTimedAction("cancelled", 0ns, log.recorder("cancelled"));
  scheduler.addMutableTimedAction("throws", 0ns, [&] {
    log.record("throws");
    throw std::runtime_error("callback failure");
  });
  scheduler.addMutableTimedAction("sentinel", 0ns, log.recorder("sentinel"));
  // On the scheduler thread nothing else can fire between the two calls: the
  // armed action is disarmed for sure.
  scheduler.addMutableTimedAction("driver", 0ns, [&] {
    log.record("driver");
    scheduler.reschedule("cancelled", 1ns);
    scheduler.reschedule("cancelled", 0ns);
    scheduler.reschedule("sentinel", 5ms);
  });
  scheduler.start();
  ASSERT_TRUE(log.waitFor("early", 1));

  scheduler.reschedule("unknown", 1ns);
  scheduler.reschedule("once", 5ms);
  ASSERT_TRUE(log.waitFor("once", 1));
  scheduler.reschedule("throws", 1ns);
  ASSERT_TRUE(log.waitFor("throws", 1));
  scheduler.reschedule("driver", 1ns);  // the loop goes on after a callback threw
  ASSERT_TRUE(log.waitFor("sentinel", 1));

  EXPECT_EQ(log.labels(), (std::vector<std::string>{"early", "once", "throws", "driver", "sentinel"}));
  const auto threads = log.threads();
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// Two timers that expired together are both due before either callback runs.
// While the first callback holds the thread, the second action is disarmed
// (one-shot) or moved far away (periodic): its firing that was already due
// must not run, and a periodic action keeps the new delay.
TEST(SchedulerTest, ADueFiringIsDroppedWhenRescheduledBeforeItRuns) {
  for (const bool periodic : {false, true}) {
    SCOPED_TRACE(periodic ? "periodic" : "one-shot");
    EventLog log;
    CountdownLatch entered(1);
    CountdownLatch release(1);
    std::atomic<int> started{0};
    Scheduler scheduler(false);
    const auto callback = [&](const std::string& label) {
      return [&, label] {
        log.record(label);
        if (started.fetch_add(1) == 0) {
          entered.countDown();
          release.wait(0ms);
        }
      };
    };
    for (const char* name : {"a", "b"}) {
      if (periodic) {
        scheduler.addTimedAction(name, 1ns, 1h, callback(name));
      } else {
        scheduler.addMutableTimedAction(name, 1ns, callback(name));
      }
    }
    scheduler.addMutableTimedAction("sentinel", 0ns, log.recorder("sentinel"));
    std::this_thread::sleep_for(2ms);  // both timers expire before the loop starts
    scheduler.start();
    ASSERT_TRUE(entered.wait(10s));
    const std::string first = log.labels().front();
    const std::string second = first == "a" ? "b" : "a";
    scheduler.reschedule(second, periodic ? Scheduler::Duration(1h) : Scheduler::Duration::zero());
    release.countDown();
    // Armed after the second firing was due, the sentinel runs after it.
    scheduler.reschedule("sentinel", 1ns);
    ASSERT_TRUE(log.waitFor("sentinel", 1));
    EXPECT_EQ(log.labels(), (std::vector<std::string>{first, "sentinel"}));
  }
}

TEST(SchedulerTest, PeriodIsCountedFromTheEndOfTheCallback) {
  constexpr auto kInterval = 30ms;
  EventLog log;
  Scheduler scheduler(false);
  int runs = 0;  // scheduler thread only
  scheduler.addMutableTimedAction("witness", 0ns, log.recorder("witness"));
  scheduler.addTimedAction("periodic", 0ns, kInterval, [&] {
    log.record("periodic");
    if (++runs == 1) {
      std::this_thread::sleep_for(kInterval);  // a callback as long as the interval
      scheduler.reschedule("witness", kInterval / 2);
    }
  });
  scheduler.start();
  ASSERT_TRUE(log.waitFor("periodic", 2));
  ASSERT_TRUE(log.waitFor("witness", 1));
  // Counted from the previous expiry, the second run would come at once after
  // the first, before the witness armed at its end.
  const auto labels = log.labels();
  ASSERT_GE(labels.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 3),
            (std::vector<std::string>{"periodic", "witness", "periodic"}));
}

TEST(SchedulerTest, RescheduleMovesTheNextFiringOfAPeriodicActionAndTheIntervalFollows) {
  EventLog log;
  Scheduler scheduler(false);
  scheduler.addTimedAction("periodic", 1h, 2ms, log.recorder("periodic"));
  scheduler.addTimedAction("periodic", 0ns, 1ms, log.recorder("duplicate"));
  scheduler.start();
  scheduler.reschedule("periodic", 1ms);
  EXPECT_TRUE(log.waitFor("periodic", 3));
  EXPECT_EQ(log.count("duplicate"), 0u);
}

TEST(SchedulerFinalRunTest, TakesActionsWhoseIntervalIsAtMostSixtySeconds) {
  const struct {
    Scheduler::Duration interval;
    bool joins;
  } cases[] = {
      {0ns, true}, {60s - 1ns, true}, {60s, true}, {60s + 1ns, false}, {61s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Scheduler::joinsFinalRun(c.interval), c.joins) << c.interval.count();
}

TEST(SchedulerFinalRunTest, StopWaitsOnlyForActionsThatTakePart) {
  // None of these actions fires by itself during the test, so a marked one
  // keeps the wait going until the (shortened) timeout.
  const struct {
    const char* what;
    bool finalRun;
    bool periodic;
    Scheduler::Duration interval;
    bool finalRunComplete;
  } cases[] = {
      {"periodic, 60 s", true, true, 60s, false},
      {"periodic, 61 s", true, true, 61s, true},
      {"one-shot armed for 60 s", true, false, 60s, false},
      {"one-shot armed for 61 s", true, false, 61s, true},
      {"disarmed one-shot", true, false, 0ns, false},
      {"final run off", false, true, 60s, true},
  };
  for (const auto& c : cases) {
    Scheduler scheduler(c.finalRun, 1ms);
    scheduler.start();
    if (c.periodic) {
      scheduler.addTimedAction("action", 1h, c.interval, [] {});
    } else {
      scheduler.addMutableTimedAction("action", c.interval, [] {});
    }
    EXPECT_EQ(scheduler.stop(), c.finalRunComplete) << c.what;
  }
}

TEST(SchedulerFinalRunTest, MarkedActionsRunOnceMoreBeforeStopReturns) {
  EventLog log;
  Scheduler scheduler(true, 10s);  // the timeout is only a safety net here
  scheduler.addTimedAction("periodic", 0ns, 1ms, log.recorder("periodic"));
  // Armed for 60 s, it re-arms itself every millisecond once started.
  scheduler.addMutableTimedAction("self", 60s, [&] {
    log.record("self");
    scheduler.reschedule("self", 1ms);
  });
  scheduler.start();
  scheduler.reschedule("self", 1ms);
  ASSERT_TRUE(log.waitFor("self", 1));
  ASSERT_TRUE(log.waitFor("periodic", 1));
  EXPECT_TRUE(scheduler.stop());
  const std::size_t events = log.labels().size();
  scheduler.reschedule("self", 1ns);  // nothing is left to reschedule
  EXPECT_TRUE(scheduler.stop());
  EXPECT_EQ(log.labels().size(), events);
}

TEST(SchedulerTest, DestructionWaitsForARunningCallbackButNotForTimers) {
  auto scheduler = std::make_unique<Scheduler>(false);
  CountdownLatch entered(1);
  CountdownLatch release(1);
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyedWhileRunning{true};
  scheduler->addTimedAction("far", 1h, 1h, [] {});
  scheduler->addMutableTimedAction("busy", 1ns, [&] {
    entered.countDown();
    release.wait(0ms);
    destroyedWhileRunning = destroyed.load();
  });
  scheduler->start();
  ASSERT_TRUE(entered.wait(10s));

  std::thread destroyer([&] {
    scheduler.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(20ms);  // gives a destruction that would not wait its chance
  release.countDown();
  destroyer.join();
  EXPECT_FALSE(destroyedWhileRunning);
  EXPECT_TRUE(destroyed);
}

TEST(SchedulerTest, ASchedulerReleasedByItsOwnCallbackLetsItsThreadFinish) {
  std::unique_ptr<Scheduler> owned = std::make_unique<Scheduler>(true);
  auto done = std::make_shared<CountdownLatch>(1);  // outlives the callback's last touch
  auto released = std::make_shared<int>(0);
  std::weak_ptr<int> watch = released;
  owned->addTimedAction("far", 1h, 1s, [] {});
  owned->addMutableTimedAction("last", 1ns, [&owned, done, released] {
    owned.reset();  // the destructor runs on the scheduler thread itself
    done->countDown();
  });
  released.reset();
  owned->start();
  ASSERT_TRUE(done->wait(10s));
  EXPECT_EQ(owned, nullptr);
  // The action, and with it its callback, goes once the completion returns.
  for (int i = 0; i < 10000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace agent
}  // namespace zent
