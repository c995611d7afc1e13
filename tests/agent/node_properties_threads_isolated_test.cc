#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "agent/node_properties_manager.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

// The slow-request timer reads snapshot limits on the scheduler thread while
// the JavaScript thread applies the controller's values: a reader sees either
// the old or the new value, never a torn one, and the race is a clean one.
TEST(NodePropertiesThreadsTest, ReaderOnAnotherThreadSeesOnlyWrittenValues) {
  testing::CapturingLogger logger;
  logger.setMinLevel(LogLevel::ERROR);
  NodePropertiesManager manager(logger);
  NodePropertyHandle limit = manager.registerProperty(kMaxOriginatingConcurrentSnapshots);

  std::atomic<bool> done{false};
  std::atomic<long> oddValues{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::int64_t v = limit.value();
      // Written values are 10 and the values -1 and 2^40 + k: all even or -1.
      if (v != 10 && v != -1 && (v & 1) != 0) oddValues.fetch_add(1);
    }
  });
  for (int k = 0; k < 20000; k += 2) {
    manager.updateProperty("max-originating-concurrent-snapshots", std::to_string((1LL << 40) + k));
    manager.updateProperty("max-originating-concurrent-snapshots", "18446744073709551615");
  }
  done = true;
  reader.join();
  EXPECT_EQ(oddValues.load(), 0);
  EXPECT_EQ(limit.value(), -1);
}

}  // namespace
}  // namespace agent
}  // namespace zent
