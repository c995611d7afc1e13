/*
 * Races two threads through the handler's allow, start and end sequence, then compares its
 * counters with the test's own tally. One lambda runs both on a spawned thread and on the test
 * thread, cycling through the three snapshot kinds. The counters are read only after the join, so
 * exact equality can be expected.
 */
#include "app_agent/snapshots/snapshot_overflow_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/capturing_logger.h"
#include "support/snapshot_admission_harness.h"

namespace zent {
namespace agent {
namespace {

// The JavaScript thread and the scheduler thread both start and end
// snapshots: every start is counted, every end counted out.
TEST(SnapshotOverflowHandlerThreads, StartsAndEndsOnTwoThreadsStayBalanced) {
  testing::CapturingLogger logger;
  logger.setMinLevel(LogLevel::INFO);
  testing::SnapshotAdmissionHarness harness(logger);
  SnapshotOverflowHandler& handler = harness.handler;
  auto& properties = harness.state.nodePropertiesManager();
  // Each per-minute limit lies far above the 40000 requests the two threads make together.
  properties.updateProperty("max-snapshots-per-minute", "1000000");
  properties.updateProperty("max-continuing-snapshots-per-minute", "1000000");
  properties.updateProperty("max-error-snapshots-per-minute", "1000000");
  properties.updateProperty("max-originating-concurrent-snapshots", "4");

  constexpr int kRounds = 20000;
  std::atomic<std::uint64_t> started[3] = {{0}, {0}, {0}};
  auto run = [&] {
    const SnapshotKind kinds[] = {SnapshotKind::BT_SNAPSHOT_ORIGINATING, SnapshotKind::BT_SNAPSHOT_CONTINUING,
                                  SnapshotKind::BT_SNAPSHOT_ERROR};
    for (int i = 0; i < kRounds; ++i) {
      // Of a thread's 20000 rounds, 6667 ask for an originating, 6667 for a continuing and 6666
      // for an error snapshot.
      const int k = i % 3;
      if (handler.allowSnapshot(kinds[k])) {
        handler.snapshotStarted(kinds[k]);
        started[k].fetch_add(1);
        handler.snapshotEnded(kinds[k]);
      }
    }
  };
  std::thread other(run);
  run();
  other.join();

  EXPECT_EQ(handler.concurrentOrigSnapshotsCount(), 0u);
  EXPECT_EQ(handler.concurrentContSnapshotsCount(), 0u);
  EXPECT_EQ(handler.origSnapshotsThisMinute(), started[0].load());
  EXPECT_EQ(handler.contSnapshotsThisMinute(), started[1].load());
  EXPECT_EQ(handler.errorSnapshotsThisMinute(), started[2].load());
  // A request is either started or counted as overflow, so the four numbers must add up to 2 *
  // 20000 = 40000.
  const std::uint64_t asked = 2 * kRounds;
  EXPECT_EQ(started[0] + started[1] + started[2] + handler.overflowCount(), asked);
  EXPECT_TRUE(logger.errors().empty());
}

}  // namespace
}  // namespace agent
}  // namespace zent
