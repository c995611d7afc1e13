// The self-resolution queue: what each registration request carries, what a
// confirmation retires, and the caps on ids that come from received headers.

#include <cstdint>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <gtest/gtest.h>

#include "agent/log.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

// Stands for building one registration request. It is more than a read: queued ids become sent
// ids, and some tests call it for that effect alone, since only sent ids can be confirmed.
std::vector<std::int64_t> fill(BackendResolutionQueue& queue) {
  google::protobuf::RepeatedField<std::int64_t> field;
  queue.fillBackendsToResolve(field);
  return std::vector<std::int64_t>(field.begin(), field.end());
}

TEST(BackendResolutionQueueTest, IdsAreSentUntilTheControllerConfirmsThem) {
  CapturingLogger logger;
  BackendResolutionQueue queue(logger);
  queue.add(7);
  // Adding an id that is already queued is silently ignored, which the single log line below
  // confirms.
  queue.add(7);
  EXPECT_EQ(queue.queuedCount(), 1u);
  EXPECT_EQ(logger.count("adding backend id 7 to self-resolution queue"), 1u);
  EXPECT_FALSE(queue.hasSentIds());

  // Two requests without an answer both carry it.
  EXPECT_EQ(fill(queue), std::vector<std::int64_t>{7});
  EXPECT_EQ(fill(queue), std::vector<std::int64_t>{7});
  EXPECT_EQ(logger.count("Self-resolved backend 7 will be sent to controller"), 2u);
  // Sent ids are not queued again.
  queue.add(7);
  EXPECT_EQ(logger.count("adding backend id 7 to self-resolution queue"), 1u);

  EXPECT_TRUE(queue.hasSentIds());

  queue.markResolvedByController(7);
  EXPECT_TRUE(logger.has("agent", LogLevel::DEBUG, "Backend 7 marked as resolved by controller"));
  EXPECT_FALSE(queue.hasSentIds());
  EXPECT_TRUE(fill(queue).empty());
  EXPECT_TRUE(queue.isResolvedByController(7));
  // A confirmed id never comes back.
  queue.add(7);
  EXPECT_TRUE(fill(queue).empty());
}

TEST(BackendResolutionQueueTest, ConfirmationOfAnIdNeverSentChangesNothing) {
  CapturingLogger logger;
  BackendResolutionQueue queue(logger);
  queue.add(8);  // queued, but no request built since
  queue.markResolvedByController(8);
  queue.markResolvedByController(9);  // never queued at all
  EXPECT_TRUE(logger.has("agent", LogLevel::DEBUG,
                         "Backend 8 marked as resolved by controller, but was never sent for resolution"));
  EXPECT_TRUE(logger.has("agent", LogLevel::DEBUG,
                         "Backend 9 marked as resolved by controller, but was never sent for resolution"));
  // A confirmation for an id that was only queued is logged and otherwise ignored. The id keeps
  // its place and the next request carries it.
  EXPECT_TRUE(queue.isQueued(8));
  EXPECT_FALSE(queue.isResolvedByController(8));
  EXPECT_EQ(fill(queue), std::vector<std::int64_t>{8});
}

TEST(BackendResolutionQueueTest, IdsOfZeroOrLessAreIgnored) {
  CapturingLogger logger;
  BackendResolutionQueue queue(logger);
  for (const std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) queue.add(id);
  EXPECT_EQ(queue.queuedCount(), 0u);
  // Ignored ids do not raise this counter, which keeps its meaning: ids lost because the queue was
  // full.
  EXPECT_EQ(queue.droppedIds(), 0u);
  EXPECT_TRUE(logger.lines().empty());
}

TEST(BackendResolutionQueueTest, AFullQueueCountsDroppedIdsAndWarnsOnce) {
  CapturingLogger logger;
  BackendResolutionQueue queue(logger);
  // All ids are distinct, so none is skipped as a duplicate. The first ones fill the queue exactly
  // and the last three find it full, yet only the first of those three logs a warning.
  for (std::int64_t id = 1; id <= static_cast<std::int64_t>(BackendResolutionQueue::kMaxQueuedIds) + 3; ++id) {
    queue.add(id);
  }
  EXPECT_EQ(queue.queuedCount(), BackendResolutionQueue::kMaxQueuedIds);
  EXPECT_EQ(queue.droppedIds(), 3u);
  std::size_t warnings = 0;
  for (const auto& line : logger.lines()) warnings += line.level == LogLevel::WARN ? 1 : 0;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(logger.contains("1000 backend ids"));
  // Confirming one makes room again.
  fill(queue);
  queue.markResolvedByController(1);
  queue.add(5000);
  EXPECT_TRUE(queue.isQueued(5000));
}

TEST(BackendResolutionQueueTest, TheConfirmedSetForgetsItsOldestBeyondItsCap) {
  CapturingLogger logger;
  // Hides the DEBUG lines written for each id, so that the one line expected at the end is the
  // warning about forgotten ids.
  logger.setMinLevel(LogLevel::INFO);
  BackendResolutionQueue queue(logger);
  const auto cap = static_cast<std::int64_t>(BackendResolutionQueue::kMaxConfirmedIds);
  // Confirm cap + 2 ids, in batches that fit the queue.
  for (std::int64_t first = 1; first <= cap + 2; first += 1000) {
    // The second bound stops the last batch at cap + 2. Each batch is queued, sent and confirmed
    // in full before the next begins, so the queue limit never interferes.
    for (std::int64_t id = first; id < first + 1000 && id <= cap + 2; ++id) queue.add(id);
    fill(queue);
    for (std::int64_t id = first; id < first + 1000 && id <= cap + 2; ++id) queue.markResolvedByController(id);
  }
  EXPECT_EQ(queue.resolvedByControllerCount(), BackendResolutionQueue::kMaxConfirmedIds);
  // Ids were confirmed in rising order, so 1 and 2 are the oldest and make way for the last two.
  // Id 3 is the oldest one still remembered.
  EXPECT_EQ(queue.forgottenIds(), 2u);
  EXPECT_FALSE(queue.isResolvedByController(1));
  EXPECT_FALSE(queue.isResolvedByController(2));
  EXPECT_TRUE(queue.isResolvedByController(3));
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_EQ(logger.lines()[0].level, LogLevel::WARN);
  // A forgotten id may be queued once more.
  queue.add(1);
  EXPECT_TRUE(queue.isQueued(1));
  // Unlike id 1, id 3 is still known as confirmed, so adding it has no effect.
  queue.add(3);
  EXPECT_FALSE(queue.isQueued(3));
}

}  // namespace
}  // namespace agent
}  // namespace zent
