// The analytics event queue: when it builds events, the batch text, its
// bound with the drop counter, putting taken events back, and shared batches
// whose buffers come back for later batches.

#include "analytics/analytics_event_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>


#include "support/analytics_samples.h"

namespace zent {
namespace agent {
namespace {

using test::fullAnalyticsEvent;
using test::minimalAnalyticsEvent;
using test::readTestData;

// Drives the analytics event queue through queueEvent, which builds an event from records behind a
// switch, and push, which takes finished text, and empties it as a text, a shared batch or a plain
// list. The bound, drop counter and byte count are checked against tables, golden texts and a
// simple reference queue fed the same events. pendingOf reads the contents by taking them and
// putting them back, which leaves the queue as it was, because events that fitted the bound before
// fit again.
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
    // The native SDK flag is enough by itself: with it set, a disabled queue still takes the
    // event.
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
  // The same batch put together by hand: brackets around the events, and a comma and a space
  // between texts that keep their final newline.
  EXPECT_EQ(out, "[" + readTestData("analytics/minimal_event.json") + ", " +
                     readTestData("analytics/full_event.json") + "]");
  EXPECT_NE(out.find("}\n, {\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 3), "}\n]");
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.pendingBytes(), 0u);

  out = "untouched";
  EXPECT_FALSE(queue.takeEvents(out));
  EXPECT_EQ(out, "untouched");

  // push takes the text as given, so the newlines seen above belong to the events and are not
  // added by the join.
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
  // In the case that drops several, aa, bb and cc fill the bound of 6; dddddd makes 12, and
  // dropping from the front gives 10, 8, then 6, so three are lost. A text larger than the bound
  // is itself the one dropped, so aa stays.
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
    // The queue is not enabled here: the switch gates queueEvent, and push works without it.
    AnalyticsEventQueue queue(false, c.bound);
    for (const std::string& event : c.pushed) {
      queue.push(event);
    }
    EXPECT_EQ(queue.droppedEvents(), c.dropped);
    // Pending bytes are the sum of the event sizes, without the brackets and separators of a
    // batch: aaa, bbb and cccc give 10.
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
  // Taken events are older than those queued since, so they go first. At bound 6, the four events
  // need 8 bytes and dropping a1 is enough; at bound 4 both taken ones go.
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

// The queue as it was, a list of texts joined at the take: the batch texts,
// drop counts and sizes must match it after every step.
class ReferenceQueue {
 public:
  explicit ReferenceQueue(std::size_t bound) : bound_(bound) {}
  void push(const std::string& event) {
    // A text that cannot fit is refused before the list is touched, as adding it first would push
    // out events that do fit. At bound 64, a 65-byte event costs one drop and leaves the rest.
    if (event.size() > bound_) {
      ++dropped_;
      return;
    }
    bytes_ += event.size();
    events_.push_back(event);
    while (bytes_ > bound_ && !events_.empty()) {
      bytes_ -= events_.front().size();
      events_.pop_front();
      ++dropped_;
    }
  }
  bool take(std::string& out) {
    // With nothing pending the join returns false and the state stays. A take sets the bytes back
    // to zero, but the drop count carries on, as it does in the queue.
    if (!AnalyticsEventQueue::joinBatch(events_, out)) return false;
    events_.clear();
    bytes_ = 0;
    return true;
  }
  std::size_t size() const { return events_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::size_t bound_;
  std::deque<std::string> events_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

TEST(AnalyticsEventQueueTest, BatchesMatchTheJoinedListThroughDropsAndReusedBuffers) {
  // Event sizes from a fixed sequence: mostly small against the bound, some
  // near it, some beyond it, so that the oldest go in runs and the dropped
  // head is cut off now and then; each event's bytes are its own.
  struct Case {
    std::size_t bound;
    std::size_t events;
    std::size_t takeEvery;
  };
  // 2000 events taken at intervals of 7 leave five pushes for the last take, 3000 at 1000 leave
  // none, and 500 at 100000 are taken once, after the loop.
  for (const Case& c : {Case{64, 2000, 7}, Case{1000, 3000, 97}, Case{5000, 3000, 1000}, Case{100, 500, 100000}}) {
    SCOPED_TRACE(c.bound);
    AnalyticsEventQueue queue(false, c.bound);
    ReferenceQueue reference(c.bound);
    std::uint32_t seed = 12345;
    std::shared_ptr<const std::string> held;
    std::string heldText;
    for (std::size_t i = 0; i < c.events; ++i) {
      seed = seed * 1103515245u + 12345u;
      const std::uint32_t roll = (seed >> 8) % 100;
      // At bound 1000 the rolls give 0 to 22 filler bytes, 580 to 594, or 1001 to 1003. Two of the
      // middle size do not fit together, so older events go, while the largest are refused
      // outright.
      const std::size_t size = roll < 80 ? roll % 23 : roll < 95 ? c.bound / 2 + roll : c.bound + 1 + roll % 3;
      const std::string event = std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26));
      queue.push(event);
      reference.push(event);
      ASSERT_EQ(queue.size(), reference.size());
      ASSERT_EQ(queue.pendingBytes(), reference.bytes());
      ASSERT_EQ(queue.droppedEvents(), reference.dropped());
      if ((i + 1) % c.takeEvery != 0) continue;
      std::string expected;
      const bool pending = reference.take(expected);
      // Every other batch is shared and held until the next one is taken,
      // as an upload in flight; the others are taken as texts.
      if ((i / c.takeEvery) % 2 == 0) {
        std::shared_ptr<const std::string> batch = queue.takeBatch();
        ASSERT_EQ(batch != nullptr, pending);
        // The held batch is compared before it is let go. By now the queue has written two more
        // intervals of events and handed out a text batch, and none of that may reach the shared
        // one.
        if (held) ASSERT_EQ(*held, heldText) << "a batch still shared was written over";
        // Replacing held drops the test's last reference to the earlier batch, which frees its
        // buffer for later events.
        held = batch;
        heldText = batch ? *batch : "";
        if (batch) ASSERT_EQ(*batch, expected);
      } else {
        std::string out = "untouched";
        ASSERT_EQ(queue.takeEvents(out), pending);
        ASSERT_EQ(out, pending ? expected : "untouched");
      }
      ASSERT_TRUE(queue.empty());
    }
    std::string expected;
    std::string out;
    ASSERT_EQ(queue.takeEvents(out), reference.take(expected));
    EXPECT_EQ(out, expected);
    if (held) EXPECT_EQ(*held, heldText);
  }
}

TEST(AnalyticsEventQueueTest, EventsWrittenInPlaceKeepTheBound) {
  const std::string minimal = readTestData("analytics/minimal_event.json");
  const std::string full = readTestData("analytics/full_event.json");
  // The counts below rest on this: two minimal events fit the bound together because the full one
  // is larger.
  ASSERT_LT(minimal.size(), full.size());
  // Room for one minimal and one full event: a full event pushes the oldest
  // out; one beyond the whole bound is written, found too large and dropped
  // without leaving a trace in the batch.
  AnalyticsEventQueue queue(false, minimal.size() + full.size());
  queue.setEnabled(true);
  queue.queueEvent(minimalAnalyticsEvent().source());
  queue.queueEvent(minimalAnalyticsEvent().source());
  queue.queueEvent(fullAnalyticsEvent().source());
  queue.queueEvent(minimalAnalyticsEvent().source());
  EXPECT_EQ(queue.lastEventBytes(), minimal.size());
  // The full event brings the total to two minimal and one full, so the first minimal one goes;
  // the last event then pushes out the second.
  EXPECT_EQ(queue.droppedEvents(), 2u);
  EXPECT_EQ(queue.pendingBytes(), full.size() + minimal.size());
  std::string out;
  ASSERT_TRUE(queue.takeEvents(out));
  EXPECT_EQ(out, "[" + full + ", " + minimal + "]");

  AnalyticsEventQueue small(false, minimal.size());
  small.setEnabled(true);
  small.queueEvent(minimalAnalyticsEvent().source());
  // True says that the event was written, not that it was kept: it is larger than the bound and
  // counts as dropped.
  EXPECT_TRUE(small.queueEvent(fullAnalyticsEvent().source()));
  EXPECT_EQ(small.lastEventBytes(), full.size());
  EXPECT_EQ(small.droppedEvents(), 1u);
  small.queueEvent(minimalAnalyticsEvent().source());
  ASSERT_TRUE(small.takeEvents(out));
  EXPECT_EQ(out, "[" + minimal + "]");
  EXPECT_EQ(small.droppedEvents(), 2u);
}

TEST(AnalyticsEventQueueTest, ReleasedBatchBuffersAreWrittenAgain) {
  AnalyticsEventQueue queue;
  queue.setEnabled(true);
  EXPECT_EQ(queue.takeBatch(), nullptr);
  const std::string minimal = readTestData("analytics/minimal_event.json");
  const std::string full = readTestData("analytics/full_event.json");

  // Fifty full events make this buffer far larger than the later batches need, so writing into it
  // again need not reallocate and move its data.
  for (int i = 0; i < 50; ++i) queue.queueEvent(fullAnalyticsEvent().source());
  std::shared_ptr<const std::string> first = queue.takeBatch();
  ASSERT_NE(first, nullptr);
  const std::string firstText = *first;
  const char* const firstBuffer = first->data();
  EXPECT_EQ(firstText.substr(0, full.size() + 3), "[" + full + ", ");

  // Held: the next batch is written elsewhere.
  queue.queueEvent(minimalAnalyticsEvent().source());
  std::shared_ptr<const std::string> second = queue.takeBatch();
  EXPECT_EQ(*second, "[" + minimal + "]");
  EXPECT_NE(second->data(), firstBuffer);
  EXPECT_EQ(*first, firstText);

  // Released on another thread, its buffer takes the next batch.
  std::thread([batch = std::move(first)]() mutable { batch.reset(); }).join();
  // second is still held, so the buffer given back by first is the one free for writing. The join
  // above makes sure the release comes before these writes.
  queue.queueEvent(minimalAnalyticsEvent().source());
  queue.queueEvent(fullAnalyticsEvent().source());
  std::shared_ptr<const std::string> third = queue.takeBatch();
  EXPECT_EQ(*third, "[" + minimal + ", " + full + "]");
  EXPECT_EQ(third->data(), firstBuffer);
  EXPECT_EQ(*second, "[" + minimal + "]");
}

}  // namespace
}  // namespace agent
}  // namespace zent
