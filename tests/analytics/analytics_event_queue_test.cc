// The analytics event queue: when it builds events, the batch text, its
// bound with the drop counter, and putting taken events back.

#include "analytics/analytics_event_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/analytics_samples.h"

namespace zent {
namespace agent {
namespace {

using test::fullAnalyticsEvent;
using test::minimalAnalyticsEvent;
using test::readTestData;

std::vector<std::string> pendingOf(AnalyticsEventQueue& queue) {
  std::deque<std::string> taken = queue.takePending();
  std::vector<std::string> events(taken.begin(), taken.end());
  queue.putBack(std::move(taken));
  return events;
}

TEST(AnalyticsEventQueueTest, QueuesOnlyWhenEnabledOrNativeSdk) {
  struct Case {
    bool nativeSdk;
    bool enabled;
    bool queued;
  };
  for (const Case& c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, true},
                        Case{true, true, true}}) {
    AnalyticsEventQueue queue(c.nativeSdk);
    queue.setEnabled(c.enabled);
    EXPECT_EQ(queue.queueEvent(minimalAnalyticsEvent().source()), c.queued);
    EXPECT_EQ(queue.size(), c.queued ? 1u : 0u);
  }
  // Disabling keeps what is queued.
  AnalyticsEventQueue queue;
  queue.setEnabled(true);
  queue.queueEvent(minimalAnalyticsEvent().source());
  queue.setEnabled(false);
  queue.queueEvent(minimalAnalyticsEvent().source());
  EXPECT_EQ(queue.size(), 1u);
}

TEST(AnalyticsEventQueueTest, BatchJoinsEventsKeepingTheirLineEnds) {
  AnalyticsEventQueue queue;
  queue.setEnabled(true);
  std::string out = "untouched";
  EXPECT_FALSE(queue.takeEvents(out));
  EXPECT_EQ(out, "untouched");

  queue.queueEvent(minimalAnalyticsEvent().source());
  queue.queueEvent(fullAnalyticsEvent().source());
  ASSERT_TRUE(queue.takeEvents(out));
  EXPECT_EQ(out, readTestData("analytics/two_event_batch.json"));
  EXPECT_EQ(out, "[" + readTestData("analytics/minimal_event.json") + ", " +
                     readTestData("analytics/full_event.json") + "]");
  EXPECT_NE(out.find("}\n, {\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 3), "}\n]");
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.pendingBytes(), 0u);

  out = "untouched";
  EXPECT_FALSE(queue.takeEvents(out));
  EXPECT_EQ(out, "untouched");

  queue.push("one");
  ASSERT_TRUE(queue.takeEvents(out));
  EXPECT_EQ(out, "[one]");
}

TEST(AnalyticsEventQueueTest, BoundDropsOldestFirstAndCountsDrops) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<std::string> pushed;
    std::vector<std::string> kept;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"within the bound", 10, {"aaa", "bbb", "cccc"}, {"aaa", "bbb", "cccc"}, 0},
      {"exactly at the bound", 6, {"aaa", "bbb"}, {"aaa", "bbb"}, 0},
      {"one over drops the oldest", 6, {"aaa", "bbb", "c"}, {"bbb", "c"}, 1},
      {"a big one drops several", 6, {"aa", "bb", "cc", "dddddd"}, {"dddddd"}, 3},
      {"larger than the bound is not kept", 5, {"aa", "bbbbbb", "cc"}, {"aa", "cc"}, 1},
      {"zero bound keeps nothing", 0, {"a", "b"}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyticsEventQueue queue(false, c.bound);
    for (const std::string& event : c.pushed) {
      queue.push(event);
    }
    EXPECT_EQ(queue.droppedEvents(), c.dropped);
    std::size_t bytes = 0;
    for (const std::string& event : c.kept) {
      bytes += event.size();
    }
    EXPECT_EQ(queue.pendingBytes(), bytes);
    EXPECT_EQ(pendingOf(queue), c.kept);
  }

  AnalyticsEventQueue queue;
  EXPECT_EQ(queue.maxPendingBytes(), AnalyticsEventQueue::kDefaultMaxPendingBytes);
}

TEST(AnalyticsEventQueueTest, PutBackGoesInFrontWithinTheBound) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<std::string> before;  // queued, then taken
    std::vector<std::string> since;   // queued after the take
    std::vector<std::string> kept;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"order kept", 100, {"a1", "a2"}, {"b1"}, {"a1", "a2", "b1"}, 0},
      {"nothing queued since", 100, {"a1", "a2"}, {}, {"a1", "a2"}, 0},
      {"the oldest go first", 6, {"a1", "a2"}, {"b1", "b2"}, {"a2", "b1", "b2"}, 1},
      {"all taken ones dropped", 4, {"a1", "a2"}, {"b1", "b2"}, {"b1", "b2"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyticsEventQueue queue(false, c.bound);
    for (const std::string& event : c.before) {
      queue.push(event);
    }
    std::deque<std::string> taken = queue.takePending();
    EXPECT_TRUE(queue.empty());
    for (const std::string& event : c.since) {
      queue.push(event);
    }
    queue.putBack(std::move(taken));
    EXPECT_EQ(queue.droppedEvents(), c.dropped);
    EXPECT_EQ(pendingOf(queue), c.kept);
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
