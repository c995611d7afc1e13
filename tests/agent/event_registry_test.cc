/*
 * Fills an event registry held by a test agent state and reads back what an upload would carry.
 * New events land in a window of at most 100; fillEventData moves that window behind a pending
 * queue of at most 500 and copies the queue into the message. The queue is emptied by
 * clearReportedEvents, so a fill with no such call after it plays the part of a failed upload.
 * Numbered summaries (e0, e1 and so on) make loss, order and repetition visible in one comparison.
 */
#include "agent/event_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "ProtocolBufferPayload.pb.h"
#include "ProtocolBufferPrimitives.pb.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "agent/protobuf_util.h"
#include "support/capturing_logger.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::TestAgentState;
namespace pb = zentrovalis::pb::Agent;

class EventRegistryTest : public ::testing::Test {
 protected:
  // The flag has to be set before a fill has an effect; the test that fills before the initial
  // configuration turns it off again.
  EventRegistryTest() : state_(logger_) { state_.setInitialConfigUpdateReceived(true); }

  EventRegistry& registry() { return state_.eventRegistry(); }

  // Adds events "e<first>" .. "e<first+count-1>".
  void addEvents(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      ASSERT_NE(registry().addEvent(pb::INFO, pb::AGENT_EVENT, "e" + std::to_string(i)), nullptr) << i;
    }
  }

  // An upload whose request is built and whose answer never comes or fails.
  ProtocolBufferAgentEventData fill() {
    ProtocolBufferAgentEventData message;
    registry().fillEventData(message);
    return message;
  }

  static std::vector<std::string> summaries(const ProtocolBufferAgentEventData& message) {
    std::vector<std::string> out;
    for (const auto& e : message.agentedlist()) out.push_back(e.summary());
    return out;
  }

  // The second argument is a count and not an end: range(50, 500) runs from e50 to e549.
  static std::vector<std::string> range(int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) out.push_back("e" + std::to_string(i));
    return out;
  }

  // Declared before state_, which is constructed with it: members are built in this order and
  // destroyed in reverse, so the logger outlives the state.
  CapturingLogger logger_;
  TestAgentState state_;
};

TEST_F(EventRegistryTest, WindowHoldsOneHundredEventsAndDropsTheNext) {
  addEvents(0, 100);
  EXPECT_EQ(registry().currentEventCount(), 100u);
  logger_.clear();

  // This is event 101 of the window: it is refused with a null pointer, and the severity ERROR
  // gives it no precedence over the INFO events already held.
  EXPECT_EQ(registry().addEvent(pb::ERROR, pb::AGENT_EVENT, "one too many"), nullptr);
  EXPECT_EQ(registry().currentEventCount(), 100u);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN,
                          "Dropping event as the max number of events per time window has been reached (100)"));

  // The bound is per period between two uploads.
  EXPECT_EQ(summaries(fill()), range(0, 100));
  // Filling empties the window, so the next add succeeds although 100 events now wait in the
  // pending queue.
  EXPECT_EQ(registry().currentEventCount(), 0u);
  EXPECT_NE(registry().addEvent(pb::INFO, pb::AGENT_EVENT, "next period"), nullptr);
}

TEST_F(EventRegistryTest, AddedEventIsLoggedInSingleLineForm) {
  AgentEventData* event = registry().addEvent(pb::WARN, pb::AGENT_METRIC_REG_LIMIT_REACHED, "limit");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->notificationseverity(), "WARN");
  EXPECT_EQ(event->type(), "AGENT_METRIC_REG_LIMIT_REACHED");
  EXPECT_EQ(event->summary(), "limit");
  const std::string text = "Added event: " + renderMessageSingleLine(*event);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, text));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.back(), ' ');
}

TEST_F(EventRegistryTest, FullPendingQueueLosesItsOldestEventsAndTheRequestCarriesFiveHundred) {
  // Four windows of 100 and one of 50 whose uploads all failed: 450 pending.
  int next = 0;
  // No upload is accepted here, so each fill repeats the whole backlog: 100, 200, 300, 400 and
  // then 450 events, from e0 on.
  for (int count : {100, 100, 100, 100, 50}) {
    addEvents(next, count);
    next += count;
    EXPECT_EQ(summaries(fill()), range(0, next));
  }
  EXPECT_EQ(registry().pendingEventCount(), 450u);
  // 450 pending plus 100 new make 550, which is 50 over the limit of 500: e0 to e49 are dropped
  // and e50 to e549 remain.
  addEvents(next, 100);
  logger_.clear();

  const auto message = fill();
  EXPECT_EQ(summaries(message), range(50, 500));  // oldest first, the new ones last
  EXPECT_EQ(registry().pendingEventCount(), 500u);
  // This line counts the 100 events taken from the window, not the 500 the message carries.
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "Reporting 100 application events for the current time window"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN,
                          "Pending events queue is full, dropping 50 oldest events to accommodate new ones"));
  EXPECT_TRUE(message.aedlist().empty());
  EXPECT_TRUE(message.btelist().empty());
}

TEST_F(EventRegistryTest, EventsSurviveFailedUploadsUntilTheControllerAcceptsThem) {
  addEvents(0, 3);
  EXPECT_EQ(summaries(fill()), range(0, 3));  // this upload fails
  EXPECT_EQ(registry().currentEventCount(), 0u);  // the upload gate sends nothing now
  EXPECT_EQ(registry().pendingEventCount(), 3u);
  logger_.clear();

  addEvents(3, 1);
  EXPECT_EQ(summaries(fill()), range(0, 4));
  EXPECT_FALSE(logger_.contains("Pending events queue is full"));

  registry().clearReportedEvents();  // accepted
  EXPECT_EQ(registry().pendingEventCount(), 0u);
  registry().clearReportedEvents();  // nothing left: no effect
  addEvents(4, 2);
  EXPECT_EQ(summaries(fill()), range(4, 2));
}

TEST_F(EventRegistryTest, SkewIsAddedOnceWhenTheEventMovesToThePendingQueue) {
  auto& session = state_.controllerSession();
  const std::int64_t t0 = registry().addEvent(pb::INFO, pb::AGENT_EVENT, "first")->timestamp();
  // Set after the event was added, so a shifted timestamp in the message can come only from the
  // fill.
  session.timeSkew = 5000;
  auto message = fill();
  ASSERT_EQ(message.agentedlist_size(), 1);
  EXPECT_TRUE(message.agentedlist(0).has_timestamp());
  EXPECT_EQ(message.agentedlist(0).timestamp(), t0 + 5000);

  // With a second skew in force the two events differ: the first stays at t0 + 5000, where
  // shifting at every fill would give t0 + 2000, and the second gets t1 - 3000.
  session.timeSkew = -3000;
  const std::int64_t t1 = registry().addEvent(pb::INFO, pb::AGENT_EVENT, "second")->timestamp();
  message = fill();
  ASSERT_EQ(message.agentedlist_size(), 2);
  EXPECT_EQ(message.agentedlist(0).timestamp(), t0 + 5000);  // keeps its first shift
  EXPECT_EQ(message.agentedlist(1).timestamp(), t1 - 3000);
}

TEST_F(EventRegistryTest, FillBeforeTheInitialConfigurationChangesNothing) {
  state_.setInitialConfigUpdateReceived(false);
  addEvents(0, 2);
  ProtocolBufferAgentEventData message;
  // An entry put in beforehand shows whether the early fill touches the message at all; it has to
  // survive that fill and vanish in the one after the configuration.
  message.add_agentedlist()->set_summary("already there");
  logger_.clear();
  registry().fillEventData(message);
  EXPECT_EQ(summaries(message), std::vector<std::string>{"already there"});
  EXPECT_EQ(registry().currentEventCount(), 2u);
  EXPECT_EQ(registry().pendingEventCount(), 0u);
  EXPECT_TRUE(logger_.lines().empty());

  state_.setInitialConfigUpdateReceived(true);
  registry().fillEventData(message);
  EXPECT_EQ(summaries(message), range(0, 2));  // the list is replaced, not appended to
}

TEST_F(EventRegistryTest, LoggingFailureDuringFillDoesNotStopIt) {
  addEvents(0, 1);
  // The exception from the logger must stay inside fillEventData: the event still moves out of the
  // window and into the message, and one error is recorded.
  logger_.throwOnLog("broken sink");
  EXPECT_EQ(summaries(fill()), range(0, 1));
  EXPECT_EQ(registry().currentEventCount(), 0u);
  EXPECT_EQ(logger_.errors().size(), 1u);
}

// A re-registration hands the replaced state's events to the new one: the
// pending queue (already shifted by the old skew) first, then the window,
// within the new registry's bounds; an upload still on the wire keeps the
// pending events it carries.
TEST_F(EventRegistryTest, ANewStateTakesTheEventsOfTheStateItReplaces) {
  struct Case {
    const char* what;
    int pending;  // events of the old state already taken into a failed upload
    int window;   // events of the old state not yet taken
    int ownWindow;
    // False stands for an upload of the old state still on the wire: its pending events are then
    // left out of the new registry.
    bool withPending;
    std::vector<std::string> expected;
    const char* warning;
  };
  const auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In the last case 100 taken events and 5 own ones make 105 for a window of 100. The taken ones
  // stand in front, so e0 to e99 fill it and e1000 to e1004 fall off the end.
  const Case cases[] = {
      {"both queues", 3, 2, 0, true, range(0, 5), nullptr},
      {"an upload in flight keeps its events", 3, 2, 0, false, range(3, 2), nullptr},
      {"the new window's own events come last", 0, 2, 1, true, cat(range(0, 2), range(1000, 1)), nullptr},
      {"the windows together beyond 100", 0, 100, 5, true, range(0, 100),
       "Dropping 5 events of the replaced agent state: the event queues are full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingLogger log;
    TestAgentState previous(log);
    TestAgentState next(log);
    previous.setInitialConfigUpdateReceived(true);
    next.setInitialConfigUpdateReceived(true);
    previous.controllerSession().timeSkew = 5000;
    const auto add = [](TestAgentState& state, int first, int count) {
      for (int i = first; i < first + count; ++i) {
        state.eventRegistry().addEvent(pb::INFO, pb::AGENT_EVENT, "e" + std::to_string(i));
      }
    };
    add(previous, 0, c.pending);
    ProtocolBufferAgentEventData failed;
    previous.eventRegistry().fillEventData(failed);
    add(previous, c.pending, c.window);
    add(next, 1000, c.ownWindow);

    // The old registry ends up empty in both queues even when its pending events are not taken
    // along.
    next.eventRegistry().takeEventsOf(previous.eventRegistry(), c.withPending);
    EXPECT_EQ(previous.eventRegistry().currentEventCount(), 0u);
    EXPECT_EQ(previous.eventRegistry().pendingEventCount(), 0u);
    ProtocolBufferAgentEventData message;
    next.eventRegistry().fillEventData(message);
    EXPECT_EQ(summaries(message), c.expected);
    if (c.pending > 0 && c.withPending) {
      // Shifted by the old state's skew when they became pending, not again.
      const auto& first = message.agentedlist(0);
      EXPECT_EQ(first.timestamp(), failed.agentedlist(0).timestamp());
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.has(kChannelAgent, LogLevel::WARN, c.warning));
    } else {
      EXPECT_FALSE(log.contains("Dropping"));
    }
  }
}

TEST(AgentEventDataTest, NamesComeFromTheEnumerationsAndDetailsAreSortedStringEntries) {
  struct Case {
    int severity;
    int type;
    const char* severityName;
    const char* typeName;
  };
  // Severity and type numbers without a name, such as 0, 9 and 42, give empty strings rather than
  // a failure, and the event still gets its timestamp.
  const Case cases[] = {
      {2, 2, "WARN", "AGENT_EVENT"},
      {1, 1, "INFO", "APP_SERVER_RESTART"},
      {3, 6, "ERROR", "ZENTROVALIS_INTERNAL_DIAGNOSTICS"},
      {0, 0, "", ""},
      {9, 42, "", ""},
  };
  for (const Case& c : cases) {
    auto event = makeAgentEventData(static_cast<EventNotificationSeverity>(c.severity),
                                    static_cast<EventType>(c.type), "summary");
    EXPECT_EQ(event->notificationseverity(), c.severityName) << c.severity;
    EXPECT_EQ(event->type(), c.typeName) << c.type;
    EXPECT_TRUE(event->has_timestamp());
    EXPECT_FALSE(event->has_eventdetails());
  }

  auto event = makeAgentEventData(pb::ERROR, pb::AGENT_EVENT, "with details");
  // The keys go in as x, b, a and must come out as a, b, x; the empty value of b still makes an
  // entry.
  setAgentEventDetails(*event, {{"x", "y"}, {"b", ""}, {"a", "first"}});
  const auto& entries = event->eventdetails().entry();
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0].key(), "a");
  EXPECT_EQ(entries[1].key(), "b");
  EXPECT_EQ(entries[2].key(), "x");
  EXPECT_EQ(entries[2].value(), std::string("\x0a\x01y", 3));  // a serialised StringPB
  com::corvanthine::ee::rest::controller::proto::request::StringPB text;
  ASSERT_TRUE(text.ParseFromString(entries[0].value()));
  EXPECT_EQ(text.entry(), "first");
}

}  // namespace
}  // namespace agent
}  // namespace zent
