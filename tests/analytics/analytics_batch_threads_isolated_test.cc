// Shared analytics batches released on other threads while the queue writes
// its next batches into the buffers they give back.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics_event_queue.h"

namespace zent {
namespace agent {
namespace {

TEST(AnalyticsBatchThreadsTest, BatchesReleasedOnOtherThreadsKeepTheirTextsUntilReleased) {
  AnalyticsEventQueue queue;
  std::vector<std::thread> releasers;
  for (int round = 0; round < 200; ++round) {
    std::string expected = "[";
    for (int i = 0; i < 1 + round % 17; ++i) {
      const std::string event = std::to_string(round) + "/" + std::string(100 + 37 * i, static_cast<char>('a' + i));
      queue.push(event);
      expected += (i == 0 ? "" : ", ") + event;
    }
    expected += "]";
    std::shared_ptr<const std::string> batch = queue.takeBatch();
    ASSERT_NE(batch, nullptr);
    ASSERT_EQ(*batch, expected);
    // The releasing thread reads the batch first, as a transport would.
    releasers.emplace_back([batch = std::move(batch), expected]() mutable {
      EXPECT_EQ(*batch, expected);
      batch.reset();
    });
    if (releasers.size() == 4) {
      for (std::thread& releaser : releasers) releaser.join();
      releasers.clear();
    }
  }
  for (std::thread& releaser : releasers) releaser.join();
}

}  // namespace
}  // namespace agent
}  // namespace zent
