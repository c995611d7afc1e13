/*
 * Hands snapshots to the manager together with a map of the error items they refer to, settles
 * those items, and checks what the next upload carries. A snapshot without items, or whose items
 * are all settled before the hand-over, goes straight to the queue. One with an undecided item is
 * parked until onDiagnosticProcessed is called for that item or until enough rotations have
 * expired it. So the order of answer, addCompletedSnapshot and onDiagnosticProcessed decides which
 * path a test takes. Uploads list the newest queued snapshot first, which is why index 0 of a
 * request is the last one queued.
 */
#include "app_agent/snapshots/snapshot_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot_manager_fixture.h"

namespace zent {
namespace agent {
namespace {

using Detail = ErrorDetailList::Detail;

// Keeps the order of the message, so ErrorIdsLimit can check which ids survive and in what order.
// A test that doesn't care about the order has to sort the result itself, as StackTraceItems does.
std::vector<std::int64_t> ids(const RequestSegmentData& rsd) { return {rsd.errorids().begin(), rsd.errorids().end()}; }

// Sorted by name and then by value, so expected lists must be written in that order and not in
// message order. Uppercase sorts before lowercase: in StackTraceItems "G" comes before "m" and
// "n".
std::vector<std::pair<std::string, std::string>> details(const RequestSegmentData& rsd) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const auto& pair : rsd.errordetails()) result.emplace_back(pair.name(), pair.value());
  std::sort(result.begin(), result.end());
  return result;
}

// Both the name and the full text must match; a property with this name but another text counts as
// no partial info.
bool hasPartialInfo(const RequestSegmentData& rsd) {
  for (const auto& p : rsd.transactionproperties()) {
    if (p.name() == "Additional Error Info" &&
        p.value() == "Error ADD registration limit exceeded. Some error information may be omitted.") {
      return true;
    }
  }
  return false;
}

class SnapshotManagerTest : public SnapshotManagerFixture {};

TEST_F(SnapshotManagerTest, Defaults) {
  EXPECT_EQ(10, manager().minLoadPerMinute());
  EXPECT_EQ(30, manager().automaticSessionQuietMinutes());
  // Zero is kept as a value of its own and doesn't fall back to the default of 30.
  manager().setAutomaticSessionQuietMinutes(0);
  EXPECT_EQ(0, manager().automaticSessionQuietMinutes());
  // The property is set after the manager has already answered with its default, so this also
  // shows that a later change reaches a live manager.
  setProperty("min-load-per-minute-diagnostic-session-trigger", "3");
  EXPECT_EQ(3, manager().minLoadPerMinute());
  EXPECT_FALSE(manager().processSnapshotInProgress_);
}

TEST_F(SnapshotManagerTest, WithoutItemsOrWithRegisteredItemsFinishedAtOnce) {
  manager().addCompletedSnapshot(rsd("plain", 100), {}, false, false, false);
  auto& registered = item("TypeError");
  // The item must be answered before the hand-over; otherwise the snapshot would be parked and the
  // queued count below would be 1.
  answer(registered, 11);
  manager().addCompletedSnapshot(rsd("registered", 50), errors({{&registered, {{"TypeError", "boom", ""}}}}), false,
                                 false, false);
  EXPECT_EQ(2u, manager().queuedSnapshotCount());
  EXPECT_EQ(0u, manager().parkedSnapshotCount());
  EXPECT_EQ(150u, manager().queuedBytes());

  const auto request = upload();
  ASSERT_EQ(2, request.rsds_size());
  EXPECT_EQ("registered", request.rsds(0).requestguid());  // newest first
  EXPECT_EQ(std::vector<std::int64_t>{11}, ids(request.rsds(0)));
  // The decltype names the vector of pairs so that the braces can build one, and the outer
  // parentheses keep the commas inside the braces from splitting the macro's arguments. The same
  // form is used in the later tests.
  EXPECT_EQ((decltype(details(request.rsds(0))){{"TypeError", "boom"}}), details(request.rsds(0)));
  EXPECT_TRUE(request.rsds(0).erroroccured());
  EXPECT_EQ("ERROR", request.rsds(0).userexperience());
  EXPECT_EQ("TypeError : boom", request.rsds(0).summary());
  // Checks presence, not value: a snapshot without items leaves the field unset instead of writing
  // false.
  EXPECT_FALSE(request.rsds(1).has_erroroccured());
  EXPECT_EQ(0u, manager().queuedBytes());
  EXPECT_EQ(0u, manager().queuedSnapshotCount());
}

// Parked bytes count towards the queue limit. With a limit of 1 KB, one parked snapshot of 1024
// bytes makes the queue full although no snapshot is queued for upload yet.
TEST_F(SnapshotManagerTest, ParkedUntilTheItemHasAnOutcome) {
  setProperty("max-snapshot-reporter-queue-size-kb", "1");
  auto& waiting = item("RangeError");
  manager().addCompletedSnapshot(rsd("g", 1024), errors({{&waiting, {{"RangeError", "m", ""}}}}), false, false,
                                 false);
  EXPECT_EQ(1u, manager().parkedSnapshotCount());
  EXPECT_EQ(0u, manager().queuedSnapshotCount());
  EXPECT_EQ(1024u, manager().queuedBytes());
  EXPECT_TRUE(manager().isQueueFull());
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "Snapshot queue size limit reached"));

  answer(waiting, 42);
  // Hands the settled item to the manager, which writes the id 42 into the waiting snapshot and
  // moves it from parked to queued.
  manager().onDiagnosticProcessed(waiting, false);
  EXPECT_EQ(0u, manager().parkedSnapshotCount());
  const auto request = upload();
  ASSERT_EQ(1, request.rsds_size());
  EXPECT_EQ(std::vector<std::int64_t>{42}, ids(request.rsds(0)));
  EXPECT_FALSE(manager().isQueueFull());
  // A parked snapshot's bytes are gone from the count after an upload too.
  manager().addCompletedSnapshot(rsd("g2", 5000), errors({{&item("Other"), {}}}), false, false, false);
  // "Other" has no outcome, so g2 is still parked during this upload; its 5000 bytes leave the
  // count all the same.
  upload();
  EXPECT_EQ(0u, manager().queuedBytes());
}

// One parked snapshot per row, released by a different outcome. The occurrence has an empty name,
// so the summary takes the item's name: "E : m". A controller-limited item adds a marker line and
// the partial info but no id, while a refused one keeps the summary and has neither ids nor
// details.
TEST_F(SnapshotManagerTest, OutcomesOfAParkedItem) {
  struct Case {
    const char* name;
    std::int64_t id;  // 1: registered, -3: controller-limited, -1: refused, 0 with blacklisted: no answer
    bool noAnswer;
    std::string summary;
    bool partial;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"registered", 7, false, "E : m", false, {7}},
      {"controller-limited", -3, false, "E : m\n[Controller Error Limit Reached]", true, {}},
      {"refused", -1, false, "E : m", false, {}},
      {"unanswered", 0, true, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& e = item("E");
    manager().addCompletedSnapshot(rsd(c.name), errors({{&e, {{"", "m", ""}}}}), false, false, false);
    if (c.noAnswer) {
      // Takes the item through queued and sent to blacklisted without an id ever arriving. That
      // still counts as an outcome and releases the snapshot.
      e.markQueuedForRegistration();
      e.markSentToController();
      e.markBlacklisted();
    } else {
      answer(e, c.id);
    }
    manager().onDiagnosticProcessed(e, false);
    const auto request = upload();
    ASSERT_EQ(1, request.rsds_size());
    const auto& out = request.rsds(0);
    // Without a controller record nothing is written but the ids' absence.
    EXPECT_EQ(!c.noAnswer, out.erroroccured());
    EXPECT_EQ(c.noAnswer ? "" : "ERROR", out.userexperience());
    EXPECT_EQ(c.summary, out.summary());
    EXPECT_EQ(c.partial, hasPartialInfo(out));
    EXPECT_EQ(c.ids, ids(out));
    // Details are missing exactly when there are no ids and the item wasn't controller-limited.
    // For id 7 the right side is false because ids exist, for -3 it is false because of the second
    // condition, and for -1 and 0 it is true.
    EXPECT_TRUE(details(out).empty() == (c.ids.empty() && c.id != -3)) << details(out).size();
  }
}

// One snapshot waits for four items that get the ids 5 to 8 one after the other. With a limit of
// 2, the first two are kept and a single line names 7 and 8 as omitted. A limit of 0 keeps none
// and logs no such line.
TEST_F(SnapshotManagerTest, ErrorIdsLimit) {
  struct Case {
    const char* limit;
    std::vector<std::int64_t> expected;
    std::string omitted;  // empty: no line
  } cases[] = {
      {"2", {5, 6}, "Per-RSD error IDs limit 2 exceeded. Omitted IDs 7, 8"},
      {"3", {5, 6, 7}, "Per-RSD error IDs limit 3 exceeded. Omitted IDs 8"},
      {"0", {}, ""},
      {"-5", {5, 6, 7, 8}, ""},                   // negative: the default, 40
      {"9223372036854775807", {5, 6, 7, 8}, ""},  // huge: no reservation of that size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    setProperty("Tx-ErrorDetail-errorIds-limit", c.limit);
    // The logger is shared by the rows. Without this, the line from limit 2 or 3 would still be
    // found in the rows that expect none.
    logger_.clear();
    std::vector<DiagnosticData*> four;
    for (int id = 5; id <= 8; ++id) four.push_back(&item("E" + std::to_string(id)));
    // Parked ids arrive in the order of the outcomes.
    auto parked = rsd("p");
    SnapshotManager::PendingErrors map;
    for (auto* e : four) map[e].add("", "m", "");
    manager().addCompletedSnapshot(std::move(parked), std::move(map), false, false, false);
    for (int i = 0; i < 4; ++i) {
      // Item i was named after 5 + i and now gets that number as its id, so the kept ids show
      // directly which outcomes came first.
      answer(*four[i], 5 + i);
      manager().onDiagnosticProcessed(*four[i], false);
    }
    const auto request = upload();
    ASSERT_EQ(1, request.rsds_size());
    EXPECT_EQ(c.expected, ids(request.rsds(0)));
    bool logged = false;
    // rfind with position 0 can only match at the start of the line, which makes this a prefix
    // test.
    for (const auto& line : logger_.lines()) logged |= line.text.rfind("Per-RSD error IDs limit", 0) == 0;
    EXPECT_EQ(!c.omitted.empty(), logged);
    if (!c.omitted.empty()) EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, c.omitted));
  }
}

// Four snapshots, all queued at once because their items are answered first, show how names and
// summaries are built. Several occurrences of one item get numbered detail names, "1. N" to "3.
// N", and their texts are joined with spaces; a single occurrence keeps the plain name.
TEST_F(SnapshotManagerTest, DetailNamesAndSummaryTexts) {
  auto& plain = item("N");
  answer(plain, 1);
  manager().addCompletedSnapshot(rsd("three"),
                                 errors({{&plain, {{"N", "m1", ""}, {"N", "m2", ""}, {"N", "m3", ""}}}}), false, false,
                                 false);
  auto& single = item("S");
  answer(single, 2);
  auto withSummary = rsd("one");
  withSummary->set_summary("before");
  // The empty name is replaced by the item's "S" in the detail. The summary set beforehand is kept
  // and joined with " - " to the stack text, which takes the place of name and message there.
  manager().addCompletedSnapshot(std::move(withSummary), errors({{&single, {{"", "only", "    at x.js:1\n"}}}}), false,
                                 false, false);
  auto& traced = item("T:", kDiagnosticTypeError, true, "T");
  answer(traced, 3);
  manager().addCompletedSnapshot(rsd("traced"), errors({{&traced, {{"T", "m1", ""}, {"T", "m2", ""}}}}), false, false,
                                 false);
  // An item without occurrences has no message to build from, so the snapshot's summary comes from
  // the item's own text.
  auto& bare = item("B", kDiagnosticTypeError, false, "B", "the summary");
  answer(bare, 4);
  manager().addCompletedSnapshot(rsd("bare"), errors({{&bare, {}}}), false, false, false);

  const auto request = upload();
  ASSERT_EQ(4, request.rsds_size());
  const auto& three = request.rsds(3);
  EXPECT_EQ((decltype(details(three)){{"1. N", "m1"}, {"2. N", "m2"}, {"3. N", "m3"}}), details(three));
  EXPECT_EQ("N : m1 N : m2 N : m3", three.summary());
  const auto& one = request.rsds(2);
  EXPECT_EQ((decltype(details(one)){{"S", "only"}}), details(one));
  EXPECT_EQ("before -     at x.js:1\n", one.summary());
  const auto& t = request.rsds(1);
  EXPECT_EQ("T: m1 T: m2", t.summary());
  EXPECT_TRUE(details(t).empty());  // its traces carry the details
  EXPECT_EQ("the summary", request.rsds(0).summary());
}

// The same kind of item ends up in different fields depending on what the controller supports.
// Without that support the trace text becomes a detail named after the message, with a placeholder
// text if the item has no trace; with it, the snapshot carries a stack trace that refers to the
// item's id.
TEST_F(SnapshotManagerTest, StackTraceItems) {
  auto trace = std::make_unique<StackTrace>(std::vector<StackFrame>{{"Foo", "bar", "a.js", 3}});
  // The text has to be taken here, because the next statement moves the trace into the item.
  const std::string text = trace->toString();
  auto& withTrace = item("E:123", kDiagnosticTypeStackTrace, false, "E:", "E:", std::move(trace));
  auto& withoutTrace = item("F:0", kDiagnosticTypeStackTrace, false, "F:", "F:");
  auto& limited = item("G:9", kDiagnosticTypeStackTrace, false, "G:", "G:");
  answer(withTrace, 21);
  answer(withoutTrace, 22);
  // Being controller-limited is an outcome too, so "old" is not parked although this item has no
  // id. It contributes a detail but nothing to the ids.
  limited.markControllerLimited();

  // A controller without stack-trace items: the traces become details.
  manager().addCompletedSnapshot(
      rsd("old"),
      errors({{&withTrace, {{"E", "m", ""}}}, {&withoutTrace, {{"F", "n", ""}}}, {&limited, {{"G", "o", ""}}}}), false,
      false, false);
  // Switched between the two hand-overs, and both snapshots are uploaded afterwards. "old" still
  // carries details, so the form is chosen at the hand-over and not at the upload.
  supportStackTraceAdds();
  manager().addCompletedSnapshot(rsd("new"), errors({{&withTrace, {{"E", "m", ""}}}}), false, false, false);

  const auto request = upload();
  ASSERT_EQ(2, request.rsds_size());
  const auto& fresh = request.rsds(0);
  ASSERT_EQ(1, fresh.stacktraces_size());
  EXPECT_EQ("m", fresh.stacktraces(0).exceptionmessage());
  EXPECT_EQ(21, fresh.stacktraces(0).applicationdiagnosticdataid());
  EXPECT_TRUE(details(fresh).empty());
  EXPECT_FALSE(fresh.has_summary());  // only ERROR items write the summary

  const auto& old = request.rsds(1);
  EXPECT_EQ(0, old.stacktraces_size());
  EXPECT_EQ((decltype(details(old)){{"G", "G: o\n[Stack trace not available]"},
                                    {"m", text},
                                    {"n", "[Stack trace not available]"}}),
            details(old));
  // Sorted because the order in which the items of one map are visited is not part of what is
  // checked.
  auto sorted = ids(old);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ((std::vector<std::int64_t>{21, 22}), sorted);
}

// Partial error info can come from an item's outcome or from the caller. Snapshot g gets it when
// its agent-limited item is processed; h has no items and gets it from the flags passed with the
// hand-over.
TEST_F(SnapshotManagerTest, FlagsFromCallerAndOutcomes) {
  auto& agentLimited = item("A");
  manager().addCompletedSnapshot(rsd("g"), errors({{&agentLimited, {}}}), false, false, false);
  agentLimited.markAgentLimited();
  manager().onDiagnosticProcessed(agentLimited, true);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Setting 'partial error info' flag on incomplete snapshot."));
  manager().addCompletedSnapshot(rsd("h"), {}, true, true, false);
  const auto request = upload();
  ASSERT_EQ(2, request.rsds_size());
  EXPECT_TRUE(hasPartialInfo(request.rsds(1)));
  EXPECT_EQ("", request.rsds(1).summary());
  EXPECT_TRUE(hasPartialInfo(request.rsds(0)));
  // The marker is appended to an empty summary, so the text starts with the line break.
  EXPECT_EQ("\n[Controller Error Limit Reached]", request.rsds(0).summary());
}

// Covers the ways a parked snapshot can end at expiry. "deep" is sent because it has deep dive
// data and "someRegistered" because one of its two items got an id; "dropped" and "later" have
// neither and are discarded.
TEST_F(SnapshotManagerTest, ExpiryAtTheSixthRotation) {
  auto& never = item("Never");
  auto& laterRegistered = item("Later");
  auto& other = item("Other");
  // Nothing is parked yet, so this rotation doesn't count: the snapshots below still need six of
  // their own.
  manager().rotateIncompleteSnapshots();
  manager().addCompletedSnapshot(rsd("dropped"), errors({{&never, {}}}), false, false, false);
  auto deep = rsd("deep");
  deep->set_hasdeepdivedata(true);
  manager().addCompletedSnapshot(std::move(deep), errors({{&never, {}}}), false, false, false);
  manager().addCompletedSnapshot(rsd("someRegistered"), errors({{&never, {}}, {&other, {}}}), false, false, false);
  manager().addCompletedSnapshot(rsd("later"), errors({{&laterRegistered, {}}}), false, false, false);
  answer(other, 5);
  // "someRegistered" also waits for never, so one outcome out of two doesn't release it and four
  // stay parked.
  manager().onDiagnosticProcessed(other, false);
  EXPECT_EQ(4u, manager().parkedSnapshotCount());

  for (int i = 0; i < 5; ++i) manager().rotateIncompleteSnapshots();
  EXPECT_EQ(4u, manager().parkedSnapshotCount());
  // An upload between rotations leaves the parked snapshots where they are.
  EXPECT_EQ(0, upload().rsds_size());
  manager().rotateIncompleteSnapshots();
  EXPECT_EQ(0u, manager().parkedSnapshotCount());
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Cleaning up experired incomplete snapshot dropped"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::WARN, "Dropping expired incomplete snapshot with guid dropped"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG,
                          "Sending RSD [deep] despite not having all errors registered because it has deep dive data."));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG,
                          "Sending snapshot RSD [someRegistered] despite not having all errors registered because it "
                          "has at least one registered error."));
  auto request = upload();
  std::vector<std::string> guids;
  for (const auto& r : request.rsds()) guids.push_back(r.requestguid());
  // The order in which expiry releases the snapshots is not checked.
  std::sort(guids.begin(), guids.end());
  EXPECT_EQ((std::vector<std::string>{"deep", "someRegistered"}), guids);

  // Registered after its snapshot expired: nothing is left to change.
  answer(laterRegistered, 9);
  manager().onDiagnosticProcessed(laterRegistered, false);
  EXPECT_EQ(0, upload().rsds_size());
}

// A placeholder is an exit call that carries only a sequence counter. It is kept when a snapshot
// with the same guid has that exit sequence and handed work on, as "3" does here. "4" is removed
// because the snapshot with that sequence holds an AsyncEnd call.
TEST_F(SnapshotManagerTest, PlaceholderExitCallsPrunedByAsyncHandOff) {
  auto handOff = rsd("guid");
  handOff->set_callchain("Th:1|X");
  handOff->set_snapshotexitsequence("3");
  handOff->add_snapshotexitcalls()->set_type("HTTP");
  manager().addCompletedSnapshot(std::move(handOff), {}, false, false, false);

  auto ended = rsd("guid");
  ended->set_callchain("Th:2");
  ended->set_snapshotexitsequence("4");
  auto* endCall = ended->add_snapshotexitcalls();
  endCall->set_type("HTTP");
  auto* end = endCall->add_properties();
  end->set_name("ExitName");
  end->set_value("AsyncEnd");
  manager().addCompletedSnapshot(std::move(ended), {}, false, false, false);

  auto holder = rsd("guid");
  for (const char* counter : {"3", "4"}) holder->add_snapshotexitcalls()->set_snapshotsequencecounter(counter);
  auto* named = holder->add_snapshotexitcalls();
  // A call with an exit point name is no placeholder: it stays although no snapshot here has the
  // exit sequence 9.
  named->set_exitpointname("named");
  named->set_snapshotsequencecounter("9");
  manager().addCompletedSnapshot(std::move(holder), {}, false, false, false);

  // The counter 3 matches the first snapshot, but under another guid, so this call is removed.
  auto stranger = rsd("other");
  stranger->add_snapshotexitcalls()->set_snapshotsequencecounter("3");
  manager().addCompletedSnapshot(std::move(stranger), {}, false, false, false);

  const auto request = upload();
  ASSERT_EQ(4, request.rsds_size());
  EXPECT_EQ(0, request.rsds(0).snapshotexitcalls_size());
  const auto& kept = request.rsds(1).snapshotexitcalls();
  ASSERT_EQ(2, kept.size());
  EXPECT_EQ("3", kept.Get(0).snapshotsequencecounter());
  EXPECT_EQ("named", kept.Get(1).exitpointname());
  EXPECT_EQ(1, request.rsds(2).snapshotexitcalls_size());
  EXPECT_EQ(1, request.rsds(3).snapshotexitcalls_size());
}

// Parked and queued snapshots share one cap. With a cap of 1000, one parked and 999 queued fill
// it, so the next two are dropped and add nothing to the byte count. The warning is logged once
// and names only the first of them.
TEST_F(SnapshotManagerTest, HeldSnapshotCap) {
  auto& waiting = item("W");
  manager().addCompletedSnapshot(rsd("parked"), errors({{&waiting, {}}}), false, false, false);
  for (std::size_t i = 1; i < kMaxHeldSnapshots; ++i) manager().addCompletedSnapshot(rsd("q", 1), {}, false, false, false);
  EXPECT_EQ(kMaxHeldSnapshots - 1, manager().queuedSnapshotCount());
  manager().addCompletedSnapshot(rsd("over", 1), {}, false, false, false);
  manager().addCompletedSnapshot(rsd("over2", 1), {}, false, false, false);
  EXPECT_EQ(2u, manager().droppedSnapshots());
  EXPECT_EQ(kMaxHeldSnapshots - 1, manager().queuedBytes());
  EXPECT_EQ(1u, logger_.count("1000 snapshots are waiting for the next upload; snapshot over and further ones beyond "
                              "that are dropped"));
  EXPECT_EQ(static_cast<int>(kMaxHeldSnapshots - 1), upload().rsds_size());
  // The upload took the queued snapshots and left the parked one, so there is room again.
  manager().addCompletedSnapshot(rsd("room"), {}, false, false, false);
  EXPECT_EQ(1u, manager().queuedSnapshotCount());
}

// The queue is full once the bytes reach the limit, not only when they pass it: 1023 bytes are
// below 1 KB and 1024 fill it. By the same rule a limit of 0 is full with nothing queued.
TEST_F(SnapshotManagerTest, QueueLimitReadings) {
  struct Case {
    const char* kib;
    std::size_t bytes;
    bool full;
  } cases[] = {
      {"1", 1023, false}, {"1", 1024, true}, {"0", 0, true},
      {"-1", 1000 * 1024 - 1, false},  // negative: the default 1000
      {"-1", 1000 * 1024, true},
      {"9223372036854775807", 1 << 20, false},  // the product saturates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kib) + " " + std::to_string(c.bytes));
    setProperty("max-snapshot-reporter-queue-size-kb", c.kib);
    manager().addCompletedSnapshot(rsd("g", c.bytes), {}, false, false, false);
    EXPECT_EQ(c.full, manager().isQueueFull());
    // Brings the byte count back to 0; without it the second row would start with the 1023 bytes
    // of the first.
    upload();
  }
}

// Destroying the manager while snapshots are still parked must neither log nor rely on their
// items. The second snapshot shares an item with the first and waits for another as well.
TEST_F(SnapshotManagerTest, ParkedSnapshotsOutlivingTheirItemsDecideNothing) {
  auto& a = item("A");
  auto& b = item("B");
  manager().addCompletedSnapshot(rsd("one"), errors({{&a, {}}}), false, false, false);
  manager().addCompletedSnapshot(rsd("two"), errors({{&a, {}}, {&b, {}}}), false, false, false);
  // From here on a and b refer to destroyed items and must not be used. The manager goes last on
  // purpose, the reverse of a tidy shutdown.
  items_.clear();  // the registry that owned the items is gone
  logger_.clear();
  manager_.reset();
  EXPECT_TRUE(logger_.lines().empty());
}

}  // namespace
}  // namespace agent
}  // namespace zent
