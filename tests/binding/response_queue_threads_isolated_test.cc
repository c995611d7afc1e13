#include "response_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

// What the drained closures did, in the order they ran. Only the draining
// thread writes it.
struct RunLog {
  std::vector<std::string> ran;
  ResponseQueue::Closure record(std::string label) {
    return [this, label = std::move(label)] { ran.push_back(label); };
  }
};

TEST(ResponseQueueThreads, AppendsOfThreeWorkersRunInAppendOrderOnOneDrain) {
  ResponseQueue queue;
  CapturingLogger logger;
  RunLog log;
  // Each worker appends only after the one before it has, so the append order
  // is known: c, a, b.
  std::atomic<int> turn{0};
  auto worker = [&](int myTurn, const char* label) {
    return std::thread([&, myTurn, label] {
      while (turn.load() != myTurn) std::this_thread::yield();
      EXPECT_TRUE(queue.append(log.record(label)));
      turn.store(myTurn + 1);
    });
  };
  std::thread a = worker(1, "a");
  std::thread b = worker(2, "b");
  std::thread c = worker(0, "c");
  a.join();
  b.join();
  c.join();

  EXPECT_EQ(queue.drain(logger), 3u);
  EXPECT_EQ(log.ran, (std::vector<std::string>{"c", "a", "b"}));
  // A later wake-up with nothing queued runs nothing.
  EXPECT_EQ(queue.drain(logger), 0u);
  EXPECT_EQ(log.ran.size(), 3u);
}

TEST(ResponseQueueThreads, ConcurrentAppendsWhileDrainingRunEachOnceInEachWorkersOrder) {
  ResponseQueue queue;
  CapturingLogger logger;
  RunLog log;
  constexpr int kPerWorker = 2000;
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPerWorker; ++i) queue.append(log.record(std::to_string(w) + ":" + std::to_string(i)));
      finished.fetch_add(1);
    });
  }
  // The JavaScript thread drains while the workers append.
  std::size_t ran = 0;
  while (finished.load() < 3) ran += queue.drain(logger);
  for (auto& t : workers) t.join();
  ran += queue.drain(logger);

  EXPECT_EQ(ran, 3u * kPerWorker);
  ASSERT_EQ(log.ran.size(), 3u * kPerWorker);
  std::map<int, int> next;  // worker -> the sequence number expected next
  for (const auto& label : log.ran) {
    const int w = std::stoi(label.substr(0, 1));
    const int i = std::stoi(label.substr(2));
    EXPECT_EQ(i, next[w]) << label;
    next[w] = i + 1;
  }
  for (int w = 0; w < 3; ++w) EXPECT_EQ(next[w], kPerWorker);
}

TEST(ResponseQueueThreads, AppendMadeDuringTheDrainRunsInThatPass) {
  ResponseQueue queue;
  CapturingLogger logger;
  RunLog log;
  queue.append([&] {
    log.ran.push_back("first");
    // A worker completes while the JavaScript thread is still draining.
    std::thread worker([&] { queue.append(log.record("from worker")); });
    worker.join();
  });
  queue.append([&] {
    log.ran.push_back("second");
    // A completion may itself queue another.
    queue.append(log.record("from closure"));
  });

  EXPECT_EQ(queue.drain(logger), 4u);
  EXPECT_EQ(log.ran, (std::vector<std::string>{"first", "second", "from worker", "from closure"}));
}

TEST(ResponseQueueThreads, ThrowingClosureIsContainedAndLogged) {
  ResponseQueue queue;
  CapturingLogger logger;
  RunLog log;
  std::thread worker([&] {
    queue.append(log.record("before"));
    queue.append([] { throw std::runtime_error("parse failed"); });
    queue.append([] { throw 42; });
    queue.append(log.record("after"));
  });
  worker.join();

  EXPECT_EQ(queue.drain(logger), 4u);
  EXPECT_EQ(log.ran, (std::vector<std::string>{"before", "after"}));
  EXPECT_TRUE(logger.has("agent", LogLevel::ERROR, "Exception in a queued completion: parse failed"));
  EXPECT_TRUE(logger.has("agent", LogLevel::ERROR, "Exception in a queued completion: unknown"));
}

TEST(ResponseQueueThreads, LeftoversDieUnrunAndLateAppendsAreRefused) {
  CapturingLogger logger;
  auto payload = std::make_shared<int>(7);  // stands for a completion's payload
  std::weak_ptr<int> watch = payload;
  int runs = 0;
  {
    ResponseQueue queue;
    std::thread worker([&, held = std::move(payload)] {
      queue.append([&runs, held] { ++runs; });
      queue.append([&runs, held] { ++runs; });
    });
    worker.join();
    EXPECT_FALSE(watch.expired());
  }
  // The queue went away with both closures queued: neither ran, and the
  // payload they shared is released.
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(watch.expired());

  ResponseQueue queue;
  auto late = std::make_shared<int>(8);
  std::weak_ptr<int> lateWatch = late;
  queue.append([&runs, late] { ++runs; });
  late.reset();
  queue.close();
  EXPECT_TRUE(lateWatch.expired());  // closed: the queued one died unrun
  std::thread worker([&] { EXPECT_FALSE(queue.append([&runs] { ++runs; })); });
  worker.join();
  EXPECT_EQ(queue.drain(logger), 0u);
  EXPECT_EQ(runs, 0);
}

TEST(ResponseQueueThreads, EveryAcceptedAppendWakesAndNoneAfterClose) {
  CapturingLogger logger;
  std::atomic<int> wakes{0};
  std::atomic<bool> closed{false};
  std::atomic<int> wakesAfterClose{0};
  ResponseQueue queue([&] {
    wakes.fetch_add(1);
    if (closed.load()) wakesAfterClose.fetch_add(1);
  });
  std::atomic<int> accepted{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (queue.append([] {})) accepted.fetch_add(1);
      }
    });
  }
  // The environment goes away while the workers still complete requests.
  while (accepted.load() < 300) std::this_thread::yield();
  queue.close();
  closed.store(true);
  for (auto& t : workers) t.join();
  EXPECT_EQ(wakes.load(), accepted.load());
  EXPECT_EQ(wakesAfterClose.load(), 0);
  EXPECT_EQ(queue.drain(logger), 0u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
