/*
 * Takes a SnapshotCollectionState through policies, diagnostic sessions and passing minutes
 * without a clock: time moves only when a test calls nextMinute or tickPeriodicTimer. Tests edit a
 * local policy message and hand it over with apply(); the state's decisions then follow that
 * policy. Some questions also change the state: asking whether a session is active or wants a
 * snapshot ends one whose minutes are used up, and asking for a due periodic snapshot consumes it.
 * The order of the checks therefore matters.
 */
#include "app_agent/snapshots/snapshot_collection_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "AppAgentConfigRequest.pb.h"
#include "TransactionMonitor.pb.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

// The GUID decides whether a session is new, and the count is its number of snapshots per minute.
// The id is the same for all sessions made here.
DiagnosticSession session(const std::string& guid, std::int32_t count) {
  DiagnosticSession s;
  s.set_btid(7);
  s.set_sessionguid(guid);
  s.set_count(count);
  return s;
}

class SnapshotCollectionStateTest : public ::testing::Test {
 protected:
  // Edits pile up in policy_ for the whole test, so a later apply() hands over the earlier
  // settings as well.
  SnapshotCollectionPolicy& edit() { return policy_; }
  void apply() { state_.policy().set(policy_); }

  CapturingLogger logger_;
  SnapshotCollectionState state_{logger_};
  SnapshotCollectionPolicy policy_;
};

TEST_F(SnapshotCollectionStateTest, BeforeAnyPolicy) {
  const SnapshotPolicy& p = state_.policy();
  // With no policy set, get() is null and the accessors must still answer. The intervals read 0
  // here, unlike the -1 they give when a policy exists but switches them off.
  EXPECT_FALSE(p.get());
  EXPECT_FALSE(p.automaticCollectionEnabled());
  EXPECT_EQ(p.slowVolumePercentage(), 0);
  EXPECT_EQ(p.errorVolumePercentage(), 0);
  EXPECT_EQ(p.automaticSessionSnapshotCount(), 0);
  EXPECT_EQ(p.automaticSessionMinutes(), 0);
  EXPECT_EQ(p.onDemandMinutes(), 0);
  EXPECT_FALSE(p.occurrenceSamplingEnabled());
  EXPECT_EQ(p.nthOccurrence(), 0);
  EXPECT_EQ(p.minuteFrequency(), 0);
  EXPECT_FALSE(p.isOccurrenceSnapshotDue(3));

  // Ticks without a policy must not build up to a due snapshot.
  for (int i = 0; i < 5; ++i) state_.tickPeriodicTimer();
  EXPECT_FALSE(state_.isPeriodicSnapshotDue());
  EXPECT_FALSE(state_.mayStartAutomaticSession());
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Automatic collection disabled for business transaction"));

  // An on-demand session's configured length is 0: it ends at its first
  // evaluation.
  state_.startOnDemandSession(session("g1", 4));
  EXPECT_EQ(state_.sessionType(), DiagnosticSessionType::ON_DEMAND);
  // The question itself ends the session: 0 elapsed minutes already reach the configured 0. The
  // type must be checked before this call to see ON_DEMAND at all.
  EXPECT_FALSE(state_.wantsSessionSnapshot());
  EXPECT_EQ(state_.sessionType(), DiagnosticSessionType::NONE);
  EXPECT_EQ(state_.sessionGuid(), "");
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "resetting session g1"));
}

TEST_F(SnapshotCollectionStateTest, AccessorsFollowTheirSwitches) {
  edit().set_automaticcollectionenabled(true);
  edit().set_automaticslowvolumepercentagethreshold(20);
  edit().set_automaticerrorvolumepercentagethreshold(30);
  edit().set_numberofsnapshotstocollectonslaviolation(5);
  edit().set_onslaviolationsnapshotcollectiondurationinminutes(4);
  edit().set_ondemandsnapshotcollectiondurationinminutes(9);
  edit().set_nthoccurance(3);
  edit().set_minutefrequency(2);
  apply();
  // A reference to the state's own policy object, so the checks after the second apply() see the
  // new values through it.
  const SnapshotPolicy& p = state_.policy();
  EXPECT_TRUE(p.automaticCollectionEnabled());
  EXPECT_EQ(p.slowVolumePercentage(), 20);
  EXPECT_EQ(p.errorVolumePercentage(), 30);
  EXPECT_EQ(p.automaticSessionSnapshotCount(), 5);
  EXPECT_EQ(p.automaticSessionMinutes(), 4);
  // Switched off: 0 for the on-demand length, -1 for the intervals.
  EXPECT_EQ(p.onDemandMinutes(), 0);
  EXPECT_FALSE(p.occurrenceSamplingEnabled());
  EXPECT_EQ(p.nthOccurrence(), -1);
  EXPECT_EQ(p.minuteFrequency(), -1);

  edit().set_collectingondemandsnapshots(true);
  edit().set_occurancesnapshotcollectionenabled(true);
  edit().set_collectsnapshotforeverynminutesenabled(true);
  apply();
  EXPECT_EQ(p.onDemandMinutes(), 9);
  EXPECT_TRUE(p.occurrenceSamplingEnabled());
  EXPECT_EQ(p.nthOccurrence(), 3);
  EXPECT_EQ(p.minuteFrequency(), 2);
  EXPECT_EQ(p.get()->nthoccurance(), 3);
}

TEST_F(SnapshotCollectionStateTest, OccurrenceSampling) {
  struct Case {
    bool enabled;
    std::int32_t nth;
    std::uint32_t occurrence;
    bool due;
  };
  // An occurrence is due when it is a positive multiple of a positive interval. Occurrence 0 needs
  // its own exclusion, because 0 is a multiple of 3 and of 1 too, and an interval of 0 or below
  // must be ruled out before any division.
  const Case cases[] = {
      {true, 3, 3, true},   {true, 3, 6, true},    {true, 3, 9, true},   {true, 3, 0, false},
      {true, 3, 1, false},  {true, 3, 4, false},   {false, 3, 3, false}, {true, 0, 0, false},
      {true, 0, 5, false},  {true, -2, 4, false},  {true, 1, 1, true},   {true, 1, 0, false},
  };
  for (const Case& c : cases) {
    edit().set_occurancesnapshotcollectionenabled(c.enabled);
    edit().set_nthoccurance(c.nth);
    apply();
    EXPECT_EQ(state_.policy().isOccurrenceSnapshotDue(c.occurrence), c.due)
        << "enabled " << c.enabled << " nth " << c.nth << " n " << c.occurrence;
  }
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "taking snapshot at occurrence 6"));

  edit().set_collectingondemandsnapshots(true);
  edit().set_ondemandsnapshotcollectionremainingdurationinminutes(7);
  apply();
  // Called for its log line only. The last table row left sampling on with interval 1, so
  // occurrence 2 is due. The 7 comes from the remaining duration, a field separate from the
  // configured one.
  state_.policy().isOccurrenceSnapshotDue(2);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "on demand snapshots will continue for 7 minutes"));
}

TEST_F(SnapshotCollectionStateTest, PeriodicSnapshots) {
  struct Case {
    bool enabled;
    std::int32_t frequency;
    int ticks;
    bool due;
  };
  // Due once the ticks reach the frequency, not only when they equal it: 7 ticks at frequency 5
  // still give a snapshot. A frequency of 0 or below, or the switch being off, never does.
  const Case cases[] = {{true, 5, 4, false}, {true, 5, 5, true}, {true, 5, 7, true},   {true, 1, 1, true},
                        {true, 0, 9, false}, {false, 5, 9, false}, {true, -3, 9, false}};
  for (const Case& c : cases) {
    // A fresh state for each row, since ticks left from one row would count towards the next.
    SnapshotCollectionState state(logger_);
    SnapshotCollectionPolicy policy;
    policy.set_collectsnapshotforeverynminutesenabled(c.enabled);
    policy.set_minutefrequency(c.frequency);
    state.policy().set(policy);
    for (int i = 0; i < c.ticks; ++i) state.tickPeriodicTimer();
    EXPECT_EQ(state.isPeriodicSnapshotDue(), c.due) << c.enabled << " " << c.frequency << " " << c.ticks;
    // Taking one restarts the count.
    EXPECT_FALSE(state.isPeriodicSnapshotDue());
  }

  // A frequency switched off clears the count.
  edit().set_collectsnapshotforeverynminutesenabled(true);
  edit().set_minutefrequency(2);
  apply();
  state_.tickPeriodicTimer();
  edit().set_minutefrequency(0);
  apply();
  state_.tickPeriodicTimer();
  edit().set_minutefrequency(2);
  apply();
  state_.tickPeriodicTimer();
  // The count went to 1, was cleared, and is 1 again, below the frequency of 2. Had the first tick
  // survived, it would be 2 and a snapshot due. A negative answer leaves the count alone, so one
  // more tick is enough.
  EXPECT_FALSE(state_.isPeriodicSnapshotDue());
  state_.tickPeriodicTimer();
  EXPECT_TRUE(state_.isPeriodicSnapshotDue());
}

TEST_F(SnapshotCollectionStateTest, SessionsAreReplacedOnlyByAnotherGuid) {
  // The on-demand length reads 0 unless this switch is on, and the session would then end at its
  // first evaluation. Ten minutes is more than the test lets pass, so no session here expires by
  // itself.
  edit().set_collectingondemandsnapshots(true);
  edit().set_ondemandsnapshotcollectiondurationinminutes(10);
  edit().set_onslaviolationsnapshotcollectiondurationinminutes(10);
  apply();

  // An empty GUID while no session runs equals the empty running GUID.
  state_.startOnDemandSession(session("", 3));
  EXPECT_EQ(state_.sessionType(), DiagnosticSessionType::NONE);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Ignoring diagnostic session update, session  already running"));

  state_.startAutomaticSession(session("a1", 2), "slow requests");
  EXPECT_EQ(state_.sessionType(), DiagnosticSessionType::AUTOMATIC);
  EXPECT_EQ(state_.sessionSummary(), "slow requests");
  EXPECT_EQ(state_.snapshotsPerMinute(), 2);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Diagnostic session a1 type 1 requires 2 snapshots per minute"));

  state_.nextMinute();
  // The GUID alone decides, although the session kind and count differ: the type stays automatic
  // and the rate stays 2, not 9.
  state_.startOnDemandSession(session("a1", 9));  // same GUID: ignored
  EXPECT_EQ(state_.sessionType(), DiagnosticSessionType::AUTOMATIC);
  EXPECT_EQ(state_.snapshotsPerMinute(), 2);

  state_.startOnDemandSession(session("d1", 1));  // new GUID: replaces, counts restart
  EXPECT_EQ(state_.sessionType(), DiagnosticSessionType::ON_DEMAND);
  EXPECT_EQ(state_.sessionGuid(), "d1");
  EXPECT_EQ(state_.sessionSummary(), "");
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "resetting session a1"));
  EXPECT_TRUE(state_.wantsSessionSnapshot());
  // One counted snapshot uses up the rate of 1, so the session wants no more until the minute
  // changes.
  state_.countSnapshot();
  EXPECT_FALSE(state_.wantsSessionSnapshot());  // one per minute
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "sessionType 0 lastMinuteSnapshotCount 1 snapshotsPerMinute 1 "));
  // Returns the count of the minute that just ended and starts the new one at 0, which lets the
  // session ask again.
  EXPECT_EQ(state_.nextMinute(), 1);
  EXPECT_TRUE(state_.wantsSessionSnapshot());

  // Without a session nothing is counted; the per-minute count stays.
  state_.resetSession();
  state_.countSnapshot();
  EXPECT_EQ(state_.nextMinute(), 0);
  EXPECT_EQ(state_.snapshotsPerMinute(), 1);
}

// Automatic collection is left off on purpose: that switch governs whether a trigger may start a
// session, not how long a started one runs.
TEST_F(SnapshotCollectionStateTest, AnAutomaticSessionRunsItsConfiguredMinutes) {
  edit().set_onslaviolationsnapshotcollectiondurationinminutes(2);
  apply();
  state_.startAutomaticSession(session("a1", 5), "");
  EXPECT_TRUE(state_.isSessionActive());
  EXPECT_TRUE(logger_.has("agent", LogLevel::TRACE, "AUTOMATIC_DIAGNOSTIC_SESSION minuteCount_ 0 configMinuteCount 2"));
  state_.nextMinute();
  EXPECT_TRUE(state_.isSessionActive());
  // The elapsed count goes from 1 to 2 and is no longer below the configured 2, so the next
  // question ends the session and clears its GUID.
  state_.nextMinute();
  EXPECT_FALSE(state_.isSessionActive());
  EXPECT_EQ(state_.sessionType(), DiagnosticSessionType::NONE);
  EXPECT_EQ(state_.sessionGuid(), "");
  EXPECT_TRUE(logger_.has("agent", LogLevel::TRACE, "evaluating diagnostic session a1"));
}

TEST_F(SnapshotCollectionStateTest, AutomaticSessionsAndQuietTime) {
  edit().set_automaticcollectionenabled(true);
  edit().set_collectingondemandsnapshots(true);
  edit().set_ondemandsnapshotcollectiondurationinminutes(60);
  edit().set_onslaviolationsnapshotcollectiondurationinminutes(60);
  apply();

  // The first trigger is allowed even while an on-demand session runs, and
  // replaces it.
  state_.startOnDemandSession(session("d1", 1));
  // The calls follow the order of a real trigger: ask for permission, restart the quiet time, then
  // start the session.
  EXPECT_TRUE(state_.mayStartAutomaticSession());
  // Returns the minutes elapsed since the previous restart, here 0, and sets the new length.
  EXPECT_EQ(state_.restartQuietTime(30), 0);
  state_.startAutomaticSession(session("a1", 1), "why");
  EXPECT_EQ(state_.sessionGuid(), "a1");

  EXPECT_FALSE(state_.mayStartAutomaticSession());
  // The quiet time has only just begun as well, but the running session is checked first and gives
  // the logged reason.
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Skip automatic diagnostic session as session a1 is in progress"));
  state_.resetSession();
  // The elapsed minutes must exceed the quiet time, not just reach it: 30 of 30 still refuses, and
  // the 31st minute allows.
  for (int i = 0; i < 30; ++i) state_.nextMinute();
  EXPECT_FALSE(state_.mayStartAutomaticSession());
  EXPECT_TRUE(
      logger_.has("agent", LogLevel::DEBUG, "Skip automatic diagnostic session as quiet time is in progress 30 30 "));
  state_.nextMinute();
  EXPECT_TRUE(state_.mayStartAutomaticSession());
  EXPECT_EQ(state_.restartQuietTime(5), 31);
  EXPECT_EQ(state_.quietTimeMinutes(), 5);
  // The restart put the elapsed minutes back to 0, so the shorter quiet time of 5 blocks again at
  // once.
  EXPECT_FALSE(state_.mayStartAutomaticSession());
}

// Two error snapshots are allowed per minute, with neither a policy nor a session needed.
// countErrorSnapshot() returns the count from before its own increment, hence 0 and then 1, while
// the limit message shows the updated 2.
TEST_F(SnapshotCollectionStateTest, ErrorSnapshotsPerMinute) {
  EXPECT_TRUE(state_.allowErrorSnapshot());
  EXPECT_EQ(state_.countErrorSnapshot(), 0u);
  EXPECT_TRUE(state_.allowErrorSnapshot());
  EXPECT_EQ(state_.countErrorSnapshot(), 1u);
  EXPECT_FALSE(state_.allowErrorSnapshot());
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "Per bt error snapshot limit hit, curr/max 2 2"));
  state_.nextMinute();
  EXPECT_TRUE(state_.allowErrorSnapshot());
}

// A throwing logger must change neither an answer nor a state change. The refusals come from the
// error limit of 2 and from the absence of a policy.
TEST_F(SnapshotCollectionStateTest, AFailingLoggerLeavesTheAnswers) {
  logger_.throwOnLog("disk full", false);
  state_.countErrorSnapshot();
  state_.countErrorSnapshot();
  EXPECT_FALSE(state_.allowErrorSnapshot());
  EXPECT_FALSE(state_.mayStartAutomaticSession());
  state_.startOnDemandSession(session("d1", 1));
  // sessionGuid() only reads, so the session is still visible although its length is 0 without a
  // policy; asking whether it is active would end it.
  EXPECT_EQ(state_.sessionGuid(), "d1");
  // At least one failed log call for each of the two refusals and the session start.
  EXPECT_GE(logger_.errors().size(), 3u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
