/*
 * Lets three reader threads fetch the current policy while the test thread replaces it 5000 times,
 * and counts the readers that saw a mixed one. Each published policy repeats its number in several
 * fields, which makes a mixture detectable. Replacement starts only after 100 reads, so that it
 * overlaps with running readers.
 */
#include "app_agent/snapshots/snapshot_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

// Every policy the writer publishes carries its number in four fields;
// a reader that ever sees two different numbers saw a torn policy.
SnapshotCollectionPolicy numbered(int n) {
  SnapshotCollectionPolicy p;
  p.set_automaticslowvolumepercentagethreshold(n);
  p.set_automaticerrorvolumepercentagethreshold(n);
  p.set_nthoccurance(n);
  p.set_minutefrequency(n);
  p.set_occurancesnapshotcollectionenabled(n % 2 == 0);
  return p;
}

TEST(SnapshotPolicyThreads, ReadersRacingASwapSeeWholePolicies) {
  testing::CapturingLogger logger;
  logger.setMinLevel(LogLevel::ERROR);
  SnapshotPolicy policy(logger);
  constexpr int kPolicies = 5000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // All fields are compared through this one pointer; a second get() could rightly return a
        // newer policy and look like a torn one.
        SnapshotPolicy::PolicyPtr p = policy.get();
        // Readers start before the first set, so there may be no policy yet.
        if (p) {
          const int n = p->automaticslowvolumepercentagethreshold();
          if (p->automaticerrorvolumepercentagethreshold() != n || p->nthoccurance() != n || p->minutefrequency() != n ||
              p->occurancesnapshotcollectionenabled() != (n % 2 == 0)) {
            torn.fetch_add(1);
          }
        }
        policy.isOccurrenceSnapshotDue(4);
        reads.fetch_add(1);
      }
    });
  }
  policy.set(numbered(0));
  while (reads.load() < 100) std::this_thread::yield();  // readers are running
  for (int n = 1; n <= kPolicies; ++n) policy.set(numbered(n));
  done.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  // The writer has finished, so the last policy, number 5000, must be the current one.
  EXPECT_EQ(policy.slowVolumePercentage(), kPolicies);
}

}  // namespace
}  // namespace agent
}  // namespace zent
