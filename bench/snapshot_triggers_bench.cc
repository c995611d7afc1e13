// What a transaction pays for its snapshot triggers, each printed beside a
// named baseline measured in the same run: the counter "x_baseline" is the
// benchmark's time per iteration divided by its baseline's.
//   BM_SnapshotAdmission                vs  BM_Baseline_ThreeRelaxedAtomicAdds
//   BM_SnapshotStartDecision            vs  BM_Baseline_SharedPtrCopy
//   BM_SlowChecker_AddContext[ReArming] vs  BM_Baseline_LockedPriorityQueuePush
// (both checker runs add into a heap of about 1,000 entries)

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "agent/scheduler.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "app_agent/snapshots/slow_transaction_checker.h"
#include "app_agent/snapshots/snapshot_collection_state.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "bench_support.h"
#include "support/fake_slow_request_target.h"
#include "support/recording_app_agent_delegate.h"
#include "support/snapshot_admission_harness.h"

namespace {

using namespace zent::agent;
using zent::bench::SilentLogger;
using zent::bench::nanosPerIteration;
using zent::bench::setRatio;
using zent::testing::FakeSlowRequestTarget;
using zent::testing::RecordingAppAgentDelegate;
using Clock = zent::bench::BenchClock;

// ---------------------------------------------------------------------------
// Admission of one snapshot: allow, start and end, as a context pays for it
// over its life.

struct ThreeRelaxedAtomicAdds {
  std::atomic<std::uint64_t> a{0}, b{0}, c{0};
  void operator()() {
    a.fetch_add(1, std::memory_order_relaxed);
    b.fetch_add(1, std::memory_order_relaxed);
    c.fetch_add(1, std::memory_order_relaxed);
  }
};

void BM_Baseline_ThreeRelaxedAtomicAdds(benchmark::State& state) {
  ThreeRelaxedAtomicAdds body;
  for (auto _ : state) body();
}
BENCHMARK(BM_Baseline_ThreeRelaxedAtomicAdds);

void BM_SnapshotAdmission(benchmark::State& state) {
  SilentLogger logger;
  zent::testing::SnapshotAdmissionHarness harness(logger);
  SnapshotOverflowHandler& handler = harness.handler;
  // Never refused: the minute counter would otherwise run into its limit.
  harness.setProperty("max-snapshots-per-minute", "9223372036854775807");
  const auto start = Clock::now();
  for (auto _ : state) {
    if (handler.allowSnapshot(SnapshotKind::BT_SNAPSHOT_ORIGINATING)) {
      handler.snapshotStarted(SnapshotKind::BT_SNAPSHOT_ORIGINATING);
    }
    handler.snapshotEnded(SnapshotKind::BT_SNAPSHOT_ORIGINATING);
  }
  setRatio<ThreeRelaxedAtomicAdds>(state, Clock::now() - start);
}
BENCHMARK(BM_SnapshotAdmission);

// ---------------------------------------------------------------------------
// The start decision: periodic, session and occurrence asked in turn, as a
// context does when it is bound to its transaction (none says yes here, so
// all three are asked).

struct SharedPtrCopy {
  std::shared_ptr<const SnapshotCollectionPolicy> source = std::make_shared<const SnapshotCollectionPolicy>();
  void operator()() {
    std::shared_ptr<const SnapshotCollectionPolicy> copy = source;
    benchmark::DoNotOptimize(copy);
  }
};

void BM_Baseline_SharedPtrCopy(benchmark::State& state) {
  SharedPtrCopy body;
  for (auto _ : state) body();
}
BENCHMARK(BM_Baseline_SharedPtrCopy);

void BM_SnapshotStartDecision(benchmark::State& state) {
  SilentLogger logger;
  SnapshotCollectionState collection(logger);
  SnapshotCollectionPolicy policy;
  policy.set_collectsnapshotforeverynminutesenabled(true);
  policy.set_minutefrequency(10);
  policy.set_occurancesnapshotcollectionenabled(true);
  policy.set_nthoccurance(1000000);
  collection.policy().set(policy);
  std::uint32_t occurrence = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    bool take = collection.isPeriodicSnapshotDue() || collection.wantsSessionSnapshot() ||
                collection.policy().isOccurrenceSnapshotDue(++occurrence % 999999 + 1);
    benchmark::DoNotOptimize(take);
  }
  setRatio<SharedPtrCopy>(state, Clock::now() - start);
}
BENCHMARK(BM_SnapshotStartDecision);

// ---------------------------------------------------------------------------
// Queueing a started context with the slow-request timer.

constexpr int kHeapSize = 1000;
constexpr std::int64_t kNow = 1700000000000;
constexpr std::int64_t kHour = 3600000;

struct Deadline {
  std::weak_ptr<FakeSlowRequestTarget> target;
  std::int64_t deadline;
  bool operator<(const Deadline& o) const { return deadline > o.deadline; }
};

struct LockedPriorityQueuePush {
  std::mutex mutex;
  std::priority_queue<Deadline> queue;
  std::shared_ptr<FakeSlowRequestTarget> target = std::make_shared<FakeSlowRequestTarget>(kHour, kNow);
  std::int64_t n = 0;
  void operator()() {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.size() >= 2 * kHeapSize) queue = std::priority_queue<Deadline>();
    queue.push({target, kNow + kHour + (++n % 977)});
  }
};

void BM_Baseline_LockedPriorityQueuePush(benchmark::State& state) {
  LockedPriorityQueuePush body;
  for (auto _ : state) body();
}
BENCHMARK(BM_Baseline_LockedPriorityQueuePush);

// Adds into a heap kept between 1,000 and 2,000 live entries. With
// re-arming every new deadline is the earliest so far and moves the timer.
void addContextBench(benchmark::State& state, bool reArming) {
  SilentLogger logger;
  RecordingAppAgentDelegate delegate;
  DeferredReleaseQueue releaseQueue;
  Scheduler scheduler(false);
  std::unique_ptr<SlowTransactionChecker> checker;
  std::vector<std::shared_ptr<FakeSlowRequestTarget>> prefill, adds;
  for (int i = 0; i < kHeapSize; ++i) {
    prefill.push_back(std::make_shared<FakeSlowRequestTarget>(kHour, kNow + i));
    // Re-arming: ever earlier deadlines, each before every queued one (about
    // an hour ahead, so the timer never fires); else later than all of them.
    adds.push_back(std::make_shared<FakeSlowRequestTarget>(kHour, reArming ? kNow - 1 - i : kNow + kHeapSize + i));
  }
  auto rebuild = [&] {
    checker.reset();
    // The scheduler keeps the first checker's action (the name is taken);
    // its timer is re-armed by name all the same and never fires here.
    checker = std::make_unique<SlowTransactionChecker>(logger, scheduler, delegate, releaseQueue, [] { return kNow; });
    for (auto& t : prefill) checker->addContext(t);
  };
  rebuild();
  scheduler.start();
  int added = 0;
  Clock::duration timed{};
  auto begin = Clock::now();
  for (auto _ : state) {
    if (added == kHeapSize) {
      timed += Clock::now() - begin;
      state.PauseTiming();
      rebuild();
      added = 0;
      state.ResumeTiming();
      begin = Clock::now();
    }
    checker->addContext(adds[added++]);
  }
  timed += Clock::now() - begin;
  scheduler.stop();
  setRatio<LockedPriorityQueuePush>(state, timed);
}

void BM_SlowChecker_AddContext(benchmark::State& state) { addContextBench(state, false); }
BENCHMARK(BM_SlowChecker_AddContext);

void BM_SlowChecker_AddContextReArming(benchmark::State& state) { addContextBench(state, true); }
BENCHMARK(BM_SlowChecker_AddContextReArming);

}  // namespace
