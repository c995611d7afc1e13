/*
 * Checks how snapshots are admitted, counted and reported. A caller asks allowSnapshot, calls
 * snapshotStarted if admitted and snapshotEnded later; limits per minute and on concurrent
 * snapshots decide the answer, and refusals add to an overflow count. reportOverflows closes the
 * window: it turns the refusals into one log line and one event, then resets the overflow and
 * minute counts but leaves the concurrent ones. The events are read back through the event
 * registry of the harness, whose clock the tests set by hand where times matter.
 */
#include "app_agent/snapshots/snapshot_overflow_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/event_registry.h"
#include "support/capturing_logger.h"
#include "support/snapshot_admission_harness.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::SnapshotAdmissionHarness;
namespace pb = zentrovalis::pb::Agent;

constexpr auto ORIG = SnapshotKind::BT_SNAPSHOT_ORIGINATING;
constexpr auto CONT = SnapshotKind::BT_SNAPSHOT_CONTINUING;
constexpr auto ERR = SnapshotKind::BT_SNAPSHOT_ERROR;
constexpr auto NONE = SnapshotKind::BT_SNAPSHOT_NONE;

// Base for the times passed to setNow, so that window starts and event times can be checked
// exactly.
constexpr std::int64_t kT0 = 1700000000000;

class SnapshotOverflowHandlerTest : public ::testing::Test {
 protected:
  void setProperty(const std::string& name, const std::string& value) { harness_.setProperty(name, value); }
  // Asks, and starts what is admitted, as a context does; returns the number
  // admitted.
  int admit(SnapshotKind kind, int times) {
    int admitted = 0;
    // A refusal doesn't stop the loop; the remaining requests are made too and add to the overflow
    // count. With room for 10, admit(ORIG, 15) returns 10 and leaves 5 refusals.
    for (int i = 0; i < times; ++i) {
      if (handler_.allowSnapshot(kind)) {
        handler_.snapshotStarted(kind);
        ++admitted;
      }
    }
    return admitted;
  }
  // Copies the events out and then clears them, in that order, so a second call returns only what
  // was added since the first.
  std::vector<AgentEventData> events() {
    ProtocolBufferAgentEventData message;
    state_.eventRegistry().fillEventData(message);
    state_.eventRegistry().clearReportedEvents();
    return {message.agentedlist().begin(), message.agentedlist().end()};
  }

  // The declaration order matters: members are initialized from top to bottom, harness_ takes the
  // logger, and the two references point into harness_.
  CapturingLogger logger_;
  SnapshotAdmissionHarness harness_{logger_};
  testing::TestAgentState& state_ = harness_.state;
  SnapshotOverflowHandler& handler_ = harness_.handler;
};

TEST_F(SnapshotOverflowHandlerTest, RegistersItsLimitsWithTheirDefaults) {
  EXPECT_EQ(admit(ORIG, 15), 10);   // "max-originating-concurrent-snapshots" 10
  EXPECT_EQ(admit(CONT, 150), 100);  // "max-continuing-snapshots-per-minute" 100
  EXPECT_EQ(admit(ERR, 9), 5);       // "max-error-snapshots-per-minute" 5
  EXPECT_EQ(handler_.overflowCount(), 5u + 50u + 4u);
  // Ending the ten frees the concurrent slots; without this the next call would admit none. The
  // ten admitted after it bring the minute count to 20, its default limit.
  for (int i = 0; i < 10; ++i) handler_.snapshotEnded(ORIG);
  EXPECT_EQ(admit(ORIG, 15), 10);  // "max-snapshots-per-minute" 20
  EXPECT_EQ(handler_.origSnapshotsThisMinute(), 20u);
}

// Each row changes one limit and leaves the others at their defaults, so the refusal text shows
// both the changed limit and the untouched one. With 3 originating snapshots a minute and 5
// requests, the fourth sees 3 (max 3), and 2 are counted as overflow. Error snapshots have only a
// minute limit, so their text has no concurrent part.
TEST_F(SnapshotOverflowHandlerTest, EachKindAtAndOverItsLimits) {
  struct Case {
    const char* property;
    std::string value;
    SnapshotKind kind;
    int asked;
    int admitted;
    const char* refusal;  // the DEBUG line of the first refusal
  };
  const Case cases[] = {
      {"max-snapshots-per-minute", "3", ORIG, 5, 3, "Originating snapshot overflow 3 (max 3) concurrent 3 (max 10)"},
      {"max-originating-concurrent-snapshots", "2", ORIG, 4, 2,
       "Originating snapshot overflow 2 (max 20) concurrent 2 (max 2)"},
      {"max-continuing-snapshots-per-minute", "1", CONT, 3, 1,
       "Continuing snapshot overflow 1 (max 1) concurrent 1 (max 200)"},
      {"max-continuing-concurrent-snapshots", "4", CONT, 6, 4,
       "Continuing snapshot overflow 4 (max 100) concurrent 4 (max 4)"},
      {"max-error-snapshots-per-minute", "2", ERR, 3, 2, "Error snapshot overflow 2 (max 2)"},
      // A limit of 0 refuses every snapshot of its kind.
      {"max-snapshots-per-minute", "0", ORIG, 3, 0, "Originating snapshot overflow 0 (max 0) concurrent 0 (max 10)"},
      {"max-continuing-concurrent-snapshots", "0", CONT, 3, 0,
       "Continuing snapshot overflow 0 (max 100) concurrent 0 (max 0)"},
      {"max-error-snapshots-per-minute", "0", ERR, 3, 0, "Error snapshot overflow 0 (max 0)"},
      // A negative limit reads as its default.
      {"max-error-snapshots-per-minute", "-1", ERR, 7, 5, "Error snapshot overflow 5 (max 5)"},
      {"max-originating-concurrent-snapshots", "-5", ORIG, 12, 10,
       "Originating snapshot overflow 10 (max 20) concurrent 10 (max 10)"},
      {"max-continuing-snapshots-per-minute", "-100", CONT, 101, 100,
       "Continuing snapshot overflow 100 (max 100) concurrent 100 (max 200)"},
  };
  for (const Case& c : cases) {
    // A new logger and harness for each row: counters start at zero and the limit set by an
    // earlier row is gone. The logger comes first because the harness uses it and has to be
    // destroyed before it.
    CapturingLogger logger;
    SnapshotAdmissionHarness harness(logger);
    SnapshotOverflowHandler& handler = harness.handler;
    harness.setProperty(c.property, c.value);
    int admitted = 0;
    for (int i = 0; i < c.asked; ++i) {
      if (handler.allowSnapshot(c.kind)) {
        handler.snapshotStarted(c.kind);
        ++admitted;
      }
    }
    EXPECT_EQ(admitted, c.admitted) << c.property << " " << c.value;
    EXPECT_EQ(handler.overflowCount(), static_cast<std::uint64_t>(c.asked - c.admitted)) << c.property;
    EXPECT_TRUE(logger.has("agent", LogLevel::DEBUG, c.refusal)) << c.property << " " << c.value;
  }
}

TEST_F(SnapshotOverflowHandlerTest, AFullQueueRefusesAllButErrorSnapshots) {
  setProperty("max-snapshot-reporter-queue-size-kb", "0");  // 0 queued bytes fill it
  EXPECT_FALSE(handler_.allowSnapshot(ORIG));
  EXPECT_FALSE(handler_.allowSnapshot(CONT));
  EXPECT_EQ(handler_.overflowCount(), 2u);
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "Snapshot queue size limit reached"));
  // Error snapshots skip the queue check and are held back only by their own minute limit of 5, so
  // the sixth is the third refusal in total.
  EXPECT_EQ(admit(ERR, 6), 5);
  EXPECT_EQ(handler_.overflowCount(), 3u);
}

// The kind for no snapshot is refused like an overflow, but starting or ending it touches no
// counter.
TEST_F(SnapshotOverflowHandlerTest, NoneIsRefusedAndCountedAndChangesNothingElse) {
  EXPECT_FALSE(handler_.allowSnapshot(NONE));
  EXPECT_EQ(handler_.overflowCount(), 1u);
  handler_.snapshotStarted(NONE);
  handler_.snapshotEnded(NONE);
  // Ending an error snapshot that was never started is harmless, because no concurrent count is
  // kept for that kind. For the other two kinds an unmatched end logs a failed assertion, as the
  // next test shows.
  handler_.snapshotEnded(ERR);
  EXPECT_EQ(handler_.countersText(),
            "total concurrent snapshots [0] originating concurrent snapshots [0] orignating snapshots this minute [0] "
            "continuing snapshots this minute [0] continuing concurrent snapshots [0] error snapshots this minute [0]");
  EXPECT_TRUE(logger_.errors().empty());
  for (const auto& line : logger_.lines()) EXPECT_NE(line.level, LogLevel::ERROR) << line.text;
}

// An end without a start must not take a counter below zero, where an unsigned value would wrap to
// a huge number and block further snapshots. The failed assertion is logged and the program goes
// on.
TEST_F(SnapshotOverflowHandlerTest, AnEndAtZeroStaysAtZero) {
  handler_.snapshotEnded(ORIG);
  handler_.snapshotEnded(CONT);
  EXPECT_EQ(handler_.concurrentOrigSnapshotsCount(), 0u);
  EXPECT_EQ(handler_.concurrentContSnapshotsCount(), 0u);
  // The logged text contains the asserted expression itself, so renaming the counter or the helper
  // in the handler changes what is expected here.
  EXPECT_TRUE(logger_.contains("Assertion \"decrementIfPositive(concurrentOrigSnapshotsCount_)\" failed at "));
  EXPECT_TRUE(logger_.contains("Assertion \"decrementIfPositive(concurrentContSnapshotsCount_)\" failed at "));

  // Counting still works after the failed assertion: two started and one ended leave 1.
  admit(CONT, 2);
  handler_.snapshotEnded(CONT);
  EXPECT_EQ(handler_.concurrentContSnapshotsCount(), 1u);
}

// Ending a snapshot gives back its concurrent slot but not its place in the minute. After two
// rounds of ten nothing is running, and the next request is still refused until the report resets
// the minute count.
TEST_F(SnapshotOverflowHandlerTest, TheMinuteLimitHoldsUntilTheReport) {
  EXPECT_EQ(admit(ORIG, 20), 10);  // ten at a time
  for (int i = 0; i < 10; ++i) handler_.snapshotEnded(ORIG);
  EXPECT_EQ(admit(ORIG, 10), 10);
  for (int i = 0; i < 10; ++i) handler_.snapshotEnded(ORIG);
  EXPECT_FALSE(handler_.allowSnapshot(ORIG));  // the twenty-first, all ended
  handler_.reportOverflows();
  EXPECT_TRUE(handler_.allowSnapshot(ORIG));
}

TEST_F(SnapshotOverflowHandlerTest, AReportWithoutRefusalsOnlyResetsTheMinute) {
  admit(ORIG, 2);
  admit(CONT, 1);
  admit(ERR, 1);
  handler_.snapshotEnded(ORIG);
  // Drops what the admissions may have logged, so that the check below sees only lines from the
  // report.
  logger_.clear();
  state_.setNow(kT0 + 60000);
  handler_.reportOverflows();
  EXPECT_TRUE(logger_.lines().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(handler_.origSnapshotsThisMinute(), 0u);
  EXPECT_EQ(handler_.contSnapshotsThisMinute(), 0u);
  EXPECT_EQ(handler_.errorSnapshotsThisMinute(), 0u);
  // Two were started and one has ended, so one is still running across the report; resetting this
  // count would make its later end an unmatched one.
  EXPECT_EQ(handler_.concurrentOrigSnapshotsCount(), 1u);  // never reset
  EXPECT_EQ(handler_.concurrentContSnapshotsCount(), 1u);
  // The window moves on even when there is nothing to report, so the next event doesn't reach back
  // over quiet time.
  EXPECT_EQ(handler_.windowStart(), kT0 + 60000);
}

// Two refusals by the limit and one for NONE give the 3 in the text. The counters in it are those
// from before the reset, hence 2 originating snapshots this minute. The total of 2 concurrent is
// one originating plus one continuing; the started error snapshot is not part of it.
TEST_F(SnapshotOverflowHandlerTest, AReportTurnsTheRefusalsIntoOneEvent) {
  setProperty("max-snapshots-per-minute", "2");
  state_.setNow(kT0 + 1000);
  handler_.reportOverflows();  // the window now starts here
  admit(ORIG, 4);              // two refused
  admit(CONT, 1);
  admit(ERR, 1);
  handler_.snapshotEnded(ORIG);
  handler_.allowSnapshot(NONE);  // a third refusal
  state_.setNow(kT0 + 61000);
  handler_.reportOverflows();

  const std::string summary =
      "Global callgraph limit reached 3 times in last 1 minutes. Limit trackers for current minute: "
      "total concurrent snapshots [2] originating concurrent snapshots [1] orignating snapshots this minute [2] "
      "continuing snapshots this minute [1] continuing concurrent snapshots [1] error snapshots this minute [1]";
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].summary(), summary);
  EXPECT_EQ(sent[0].notificationseverity(), "INFO");
  EXPECT_EQ(sent[0].type(), "ZENTROVALIS_INTERNAL_DIAGNOSTICS");
  EXPECT_EQ(sent[0].subtype(), "SNAPSHOT_COUNTER");
  // The event spans the window, from the previous report to this one.
  EXPECT_EQ(sent[0].timestamp(), kT0 + 1000);
  EXPECT_EQ(sent[0].endtime(), kT0 + 61000);
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, summary));
  EXPECT_EQ(handler_.overflowCount(), 0u);
  EXPECT_EQ(handler_.windowStart(), kT0 + 61000);

  handler_.reportOverflows();  // nothing refused since
  EXPECT_TRUE(events().empty());
}

// The window's times are already in controller time: the upload carries the
// skew once, in the start as in the end.
TEST_F(SnapshotOverflowHandlerTest, TheEventCarriesTheControllerSkewOnce) {
  // Both signs are tried. With a skew of 250 the start must be kT0 + 1250; kT0 + 1500 would mean
  // that the skew was added twice.
  for (const std::int64_t skew : {250, -250}) {
    SCOPED_TRACE(skew);
    state_.controllerSession().timeSkew = skew;
    state_.setNow(kT0 + 1000);
    // In the second round this also moves the window start back from kT0 + 61000. Nothing has been
    // refused since the last report, so it adds no event.
    handler_.reportOverflows();  // the window now starts here
    handler_.allowSnapshot(NONE);
    state_.setNow(kT0 + 61000);
    handler_.reportOverflows();
    const auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timestamp(), kT0 + 1000 + skew);
    EXPECT_EQ(sent[0].endtime(), kT0 + 61000 + skew);
  }
}

// With the registry filled to its limit, the event of the report is lost and the fillers stay. The
// log line is still written and the overflow count still reset, so these refusals are not reported
// again in the next window.
TEST_F(SnapshotOverflowHandlerTest, AFullEventWindowDropsTheEventButNotTheReport) {
  for (std::uint64_t i = 0; i < EventRegistry::kMaxEventsPerWindow; ++i) {
    state_.eventRegistry().addEvent(pb::INFO, pb::AGENT_EVENT, "filler");
  }
  handler_.allowSnapshot(NONE);
  handler_.reportOverflows();
  const auto sent = events();
  ASSERT_EQ(sent.size(), EventRegistry::kMaxEventsPerWindow);
  for (const auto& e : sent) EXPECT_EQ(e.summary(), "filler");
  EXPECT_TRUE(logger_.contains("Global callgraph limit reached 1 times in last 1 minutes."));
  EXPECT_EQ(handler_.overflowCount(), 0u);
}

// A logger that throws must not change an answer or break off a report. The refusal is returned
// and counted, and the report still adds its event and resets the count; the failure itself shows
// up in the logger's errors.
TEST_F(SnapshotOverflowHandlerTest, AFailingLoggerLeavesDecisionsAndReports) {
  setProperty("max-error-snapshots-per-minute", "0");
  logger_.throwOnLog("disk full", false);
  EXPECT_FALSE(handler_.allowSnapshot(ERR));
  EXPECT_EQ(handler_.overflowCount(), 1u);
  handler_.reportOverflows();
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(handler_.overflowCount(), 0u);
  EXPECT_FALSE(logger_.errors().empty());
}

TEST(SnapshotKindTest, Names) {
  EXPECT_STREQ(snapshotKindName(SnapshotKind::BT_SNAPSHOT_NONE), "BT_SNAPSHOT_NONE");
  EXPECT_STREQ(snapshotKindName(SnapshotKind::BT_SNAPSHOT_ORIGINATING), "BT_SNAPSHOT_ORIGINATING");
  EXPECT_STREQ(snapshotKindName(SnapshotKind::BT_SNAPSHOT_CONTINUING), "BT_SNAPSHOT_CONTINUING");
  EXPECT_STREQ(snapshotKindName(SnapshotKind::BT_SNAPSHOT_ERROR), "BT_SNAPSHOT_ERROR");
  // A value outside the enumerators gives an empty string and not a null pointer, which
  // EXPECT_STREQ would treat as different.
  EXPECT_STREQ(snapshotKindName(static_cast<SnapshotKind>(4)), "");
}

}  // namespace
}  // namespace agent
}  // namespace zent
