// The slow-request timer asks isQueueFull from the scheduler thread while the
// JavaScript thread hands over snapshots and uploads them.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "snapshot_manager_fixture.h"

namespace zent {
namespace agent {
namespace {

class SnapshotManagerThreadsTest : public SnapshotManagerFixture {};

TEST_F(SnapshotManagerThreadsTest, QueueLimitReadFromAnotherThread) {
  setProperty("max-snapshot-reporter-queue-size-kb", "1");
  std::atomic<bool> stop{false};
  std::atomic<int> fullSeen{0};
  std::thread scheduler([&] {
    while (!stop.load()) {
      if (manager().isQueueFull()) fullSeen.fetch_add(1);
    }
  });
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 4; ++i) manager().addCompletedSnapshot(rsd("g", 300), {}, false, false, false);
    upload();
  }
  manager().addCompletedSnapshot(rsd("last", 2048), {}, false, false, false);
  while (fullSeen.load() == 0) std::this_thread::yield();  // the last hand-over is seen as full
  stop.store(true);
  scheduler.join();
  EXPECT_TRUE(manager().isQueueFull());
}

}  // namespace
}  // namespace agent
}  // namespace zent
