/*
 * Puts a DiagnosticRegistry through exchanges with a controller: items are registered, a request
 * is filled from the queue, an answer is fed back, and states, limits and log lines are checked.
 * The fixture's send() and respond() are the two halves of such an exchange, and a reference kept
 * from a register call shows what a later answer did to that item. State and outcome flags are
 * separate, so an item can be limited and unregistered at once. Errors and their stack traces are
 * tied together: a trace waits for its error's id and shares the error limits. The log is state
 * shared across a test, so it is cleared before lines of a later phase are counted.
 */
#include "app_agent/diagnostics/diagnostic_registry.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "ProtocolBufferPayload.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/node_identity.h"
#include "app_agent/snapshots/snapshot_manager_fixture.h"

namespace zent {
namespace agent {
namespace {

namespace objects = zentrovalis::pb::Agent::Objects;

// Keeps each callback as its own pair of succeeded and failed names, so a test can check how many
// notifications an answer caused as well as what they held.
class RecordingListener : public TrackedObjectRegistrationListener {
 public:
  void onRegistration(const std::vector<std::string>& succeeded, const std::vector<std::string>& failed) override {
    calls.push_back({succeeded, failed});
  }
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> calls;
};

// Builds the registry on the same state, session and snapshot manager that the base fixture uses,
// so property changes reach its limits and its outcomes reach snapshots parked in manager().
class DiagnosticRegistryTest : public SnapshotManagerFixture {
 protected:
  DiagnosticRegistryTest() : registry_(std::make_unique<DiagnosticRegistry>(state_, session_, manager())) {
    // Opens the configuration gate for every test. While it is closed, items still queue but
    // requests come out empty, as ConfigurationGate shows, so nearly every send() here depends on
    // it.
    state_.setInitialConfigUpdateReceived(true);
    state_.nodeIdentity().componentNodeId = 77;
  }

  DiagnosticRegistry& registry() { return *registry_; }

  // What the next objects-registration request would carry, by key.
  std::map<std::string, dtopb::ApplicationDiagnosticData> send() {
    objects::RegistrationRequest request;
    // Filling the request also changes the registry: queued items become sent, and queued items of
    // a type that has since hit a limit are marked instead of sent. Calling send() twice is
    // therefore not a plain read; sent items without an answer go out again.
    registry().fillRegistrationRequest(*request.mutable_addstoregister());
    std::map<std::string, dtopb::ApplicationDiagnosticData> sent;
    // The map is indexed by key alone, so entries of different types with equal keys would merge
    // into one. Tests that check sizes use distinct keys.
    for (const auto& entry : request.addstoregister()) sent[entry.key()] = entry;
    return sent;
  }

  // One group of an answer. The sign of each id decides the outcome: a positive id registers the
  // item, -1 refuses that item, and -3 reports the controller's limit for the whole type.
  struct Answer {
    std::int32_t type;
    std::vector<std::pair<std::string, std::int64_t>> entries;
  };
  // Turns the groups into a response and hands it to the registry. Leaving a sent key out of the
  // entries is how a test plays a controller that stays silent about it, which the registry treats
  // as a refusal.
  void respond(const std::vector<Answer>& groups) {
    objects::RegistrationResponse response;
    for (const auto& g : groups) {
      auto* group = response.add_applicationdiagnosticdatagroups();
      group->set_type(static_cast<objects::ApplicationDiagnosticDataType>(g.type));
      for (const auto& e : g.entries) {
        auto* entry = group->add_applicationdiagnosticdatas();
        entry->set_name(e.first);
        entry->set_id(e.second);
      }
    }
    registry().processRegistrationResponse(response.applicationdiagnosticdatagroups());
  }

  // Makes a one-frame trace. The frame's line feeds the hash that ends a stack trace's key, so
  // trace(1) and trace(2) give two separate items under the same error, while equal arguments give
  // the same key.
  static std::unique_ptr<StackTrace> trace(int line = 1) {
    return std::make_unique<StackTrace>(std::vector<StackFrame>{{"C", "m", "f.js", line}});
  }

  // Held by pointer so that a test can swap in a fresh registry between cases.
  std::unique_ptr<DiagnosticRegistry> registry_;
};

TEST_F(DiagnosticRegistryTest, KeysNamesAndSummariesPerOperation) {
  auto t = trace(5);
  // The hash has to be read before the table below is built, because one of its rows moves the
  // trace into the registry and leaves t null.
  const std::string hash = std::to_string(t->hash());
  struct Row {
    const char* operation;
    DiagnosticData* item;
    std::int32_t type;
    std::string key, name, summary;
    bool hasStackTraces;
  };
  // Braced initializers run in order, so the rows register from top to bottom and are checked only
  // after all exist. One trailing "::" is cut from a name, so "Name::" becomes "Name" and ":::"
  // becomes ":". Errors that own stack traces get the source plus ":" as key, or the name plus ":"
  // when the source is empty. A stack trace's key is its error's key followed by the hash, or by 0
  // without a trace.
  const Row rows[] = {
      {"registerError", &registry().registerError("k1", "Name::", "s"), kDiagnosticTypeError, "k1", "Name", "s", false},
      {"registerError no name", &registry().registerError("k2", "", ""), kDiagnosticTypeError, "k2", "k2", "", false},
      {"registerErrorByName", &registry().registerErrorByName("Type::", "s"), kDiagnosticTypeError, "Type", "Type", "s",
       false},
      {"registerErrorByName only separators", &registry().registerErrorByName(":::", ""), kDiagnosticTypeError, ":",
       ":", "", false},
      {"registerErrorWithStackTraces", &registry().registerErrorWithStackTraces("src", "Nm", "s"),
       kDiagnosticTypeError, "src:", "Nm", "s", true},
      {"registerErrorWithStackTraces no name", &registry().registerErrorWithStackTraces("src2", "", ""),
       kDiagnosticTypeError, "src2:", "src2", "", true},
      {"registerErrorWithStackTraces no source", &registry().registerErrorWithStackTraces("", "Nm3", ""),
       kDiagnosticTypeError, "Nm3:", "Nm3", "", true},
      {"registerErrorByNameWithStackTraces", &registry().registerErrorByNameWithStackTraces("TypeError"),
       kDiagnosticTypeError, "TypeError:", "TypeError", "TypeError", true},
      {"registerStackTrace", &registry().registerStackTrace("TypeError:", std::move(t)), kDiagnosticTypeStackTrace,
       "TypeError:" + hash, "TypeError:", "TypeError:", false},
      {"registerStackTrace without trace", &registry().registerStackTrace("TypeError:", nullptr),
       kDiagnosticTypeStackTrace, "TypeError:0", "TypeError:", "TypeError:", false},
      {"registerThreadTask", &registry().registerThreadTask("task"), kDiagnosticTypeThreadTask, "task", "task", "task",
       false},
      {"registerTrackedObject", &registry().registerTrackedObject("Klass", true), kDiagnosticTypeTrackedObject,
       "Klass", "Klass", "Klass", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.operation);
    EXPECT_EQ(r.type, r.item->type());
    EXPECT_EQ(r.key, r.item->key());
    EXPECT_EQ(r.name, r.item->name());
    EXPECT_EQ(r.summary, r.item->summary());
    EXPECT_EQ(r.hasStackTraces, r.item->hasStackTraces());
  }
  // Row 8 is the registerStackTrace row that was given a trace, and row 1, used below, is "k2". A
  // row inserted ahead of either one shifts these indexes.
  EXPECT_TRUE(rows[8].item->stackTrace());
  EXPECT_FALSE(logger_.contains("Assertion"));

  // The same key again: the same item, summary filled once, not queued twice.
  logger_.clear();
  auto& again = registry().registerError("k2", "", "later summary");
  EXPECT_EQ(rows[1].item, &again);
  EXPECT_EQ("later summary", again.summary());
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "ADD with key \"k2\" type ERROR is not unregistred"));
}

TEST_F(DiagnosticRegistryTest, ErrorLimitCountsErrorsAndStackTracesTogether) {
  setProperty("max-error-add-registration-limit", "2");
  auto& first = registry().registerErrorByNameWithStackTraces("A");
  registry().registerErrorByName("B", "");
  // The limit counts as reached once two errors exist, before a third has been turned away. The
  // third and fourth are both marked, yet the limit message appears only once.
  EXPECT_TRUE(registry().isErrorTypeLimited());
  auto& third = registry().registerErrorByName("C", "");
  auto& fourth = registry().registerErrorByName("D", "");
  EXPECT_TRUE(third.agentLimited());
  EXPECT_TRUE(fourth.agentLimited());
  EXPECT_EQ(1u, logger_.count("ADD registration limit of 2 for type ERROR has been hit. Future ADDs of this type will "
                              "not be registered."));
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO,
                          "Marking queued diagnostic with type ERROR key \"C\" as agent-limited because its type's "
                          "registration limit of 2 has been hit."));
  // Registered items count as well.
  send();
  respond({{kDiagnosticTypeError, {{"A:", 1}, {"B", 2}}}});
  EXPECT_TRUE(registry().registerErrorByName("C", "").agentLimited());
  // The error "A:" is registered with id 1, so its trace would otherwise be queued. Only the limit
  // shared with errors can hold it back here.
  auto& stackTrace = registry().registerStackTrace("A:", trace());
  EXPECT_TRUE(stackTrace.agentLimited());
  (void)first;

  setProperty("max-error-add-registration-limit", "10");
  logger_.clear();
  // Raising the property releases "C" when it is registered again, not through a separate pass.
  // The "no longer hit" line comes with the first such call and is not repeated for "D".
  EXPECT_TRUE(registry().registerErrorByName("C", "").queuedForRegistration());
  EXPECT_EQ(1u, logger_.count("ADD registration limit is now 10 for type ERROR and is no longer hit."));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG,
                          "Unsetting agentLimited on ADD with key \"C\" type ERROR because its type's registration "
                          "limits are no longer hit"));
  EXPECT_TRUE(registry().registerErrorByName("D", "").queuedForRegistration());
  EXPECT_EQ(1u, logger_.count("ADD registration limit is now 10 for type ERROR and is no longer hit."));
}

TEST_F(DiagnosticRegistryTest, LimitsOfOtherTypes) {
  setProperty("max-async-task-registrations-allowed", "1");
  EXPECT_TRUE(registry().registerThreadTask("t1").queuedForRegistration());
  EXPECT_TRUE(registry().registerThreadTask("t2").agentLimited());
  setProperty("max-error-add-registration-limit", "0");  // does not apply to tracked objects
  // K0 to K499 fill the 500 places for tracked objects, so K500, the 501st, is the first one
  // limited.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(registry().registerTrackedObject("K" + std::to_string(i), false).queuedForRegistration());
  }
  EXPECT_TRUE(registry().registerTrackedObject("K500", false).agentLimited());
}

TEST_F(DiagnosticRegistryTest, BlacklistLimitAfterFiveHundredRefusals) {
  // Set well above the number of errors registered below, so that the agent's own limit cannot
  // stop them before the refusals add up to 500.
  setProperty("max-error-add-registration-limit", "2000");
  std::vector<std::pair<std::string, std::int64_t>> refused;
  for (int i = 0; i < 499; ++i) {
    registry().registerErrorByName("E" + std::to_string(i), "");
    refused.emplace_back("E" + std::to_string(i), -1);
  }
  // Marked agent-limited, this trace is not sent and adds nothing to the refusals. The total is
  // exactly 499 entries with -1 plus the unanswered "Silent".
  auto& unanswered = registry().registerStackTrace("NoSuchError:", trace());  // no error: agent-limited
  EXPECT_TRUE(unanswered.agentLimited());
  registry().registerErrorByName("Silent", "");
  send();
  auto& queuedLater = registry().registerErrorByName("Queued", "");
  EXPECT_TRUE(queuedLater.queuedForRegistration());
  respond({{kDiagnosticTypeError, refused}});  // "Silent" goes unanswered: the 500th refusal
  EXPECT_TRUE(logger_.has("agent", LogLevel::WARN, "Server did not respond to diagnostic registration: Silent (ERROR)"));
  EXPECT_EQ(1u, logger_.count("Registration blacklist limit for ADD type ERROR reached. Future ADDs will not be "
                              "registered."));
  EXPECT_TRUE(queuedLater.queuedForRegistration());  // only queued: left for the next request
  // The type's limit reaches already queued items only when a request is filled: "Queued" is then
  // taken off the queue and marked instead of sent. Items registered afterwards are marked at once
  // and do not enter the queue.
  EXPECT_TRUE(send().empty());
  EXPECT_TRUE(queuedLater.blacklistLimited());
  EXPECT_TRUE(registry().registerErrorByName("New", "").blacklistLimited());
  EXPECT_FALSE(registry().hasQueuedRegistrations());
}

TEST_F(DiagnosticRegistryTest, ControllerLimit) {
  auto& refused = registry().registerErrorByName("X", "");
  auto& waiting = registry().registerErrorByName("Y", "");
  send();
  auto& queued = registry().registerErrorByName("Z", "");
  // The -3 for "X" closes the type for later items, but the rest of the same answer is still
  // processed, so "Y" is registered with id 4.
  respond({{kDiagnosticTypeError, {{"X", -3}, {"Y", 4}}}});
  EXPECT_TRUE(refused.controllerLimited());
  EXPECT_TRUE(waiting.isRegistered());
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO,
                          "Controller limit for ADD type ERROR has been hit.  Disabling ADD registration for that type."));
  EXPECT_TRUE(queued.queuedForRegistration());
  EXPECT_TRUE(send().empty());
  EXPECT_TRUE(queued.controllerLimited());
  auto& later = registry().registerErrorByName("W", "");
  EXPECT_TRUE(later.controllerLimited());
  // Being limited is a flag beside the state: an item turned away at registration has not been
  // sent, so its state stays unregistered.
  EXPECT_TRUE(later.unregistered());
}

TEST_F(DiagnosticRegistryTest, StackTraceDependsOnItsError) {
  // Each case brings the error "E:" into some condition, then checks what a stack trace registered
  // afterwards becomes. A refusal or limit passes on to the trace, an id queues it, and an error
  // that is merely queued leaves it unregistered.
  struct Case {
    const char* name;
    std::function<void(DiagnosticData& error)> prepare;
    std::function<bool(const DiagnosticData&)> outcome;
  };
  const Case cases[] = {
      {"refused error", [&](DiagnosticData&) { send(); respond({{kDiagnosticTypeError, {{"E:", -1}}}}); },
       [](const DiagnosticData& s) { return s.blacklistLimited(); }},
      {"controller-limited error", [&](DiagnosticData&) { send(); respond({{kDiagnosticTypeError, {{"E:", -3}}}}); },
       [](const DiagnosticData& s) { return s.controllerLimited(); }},
      {"registered error", [&](DiagnosticData&) { send(); respond({{kDiagnosticTypeError, {{"E:", 8}}}}); },
       [](const DiagnosticData& s) { return s.queuedForRegistration(); }},
      {"unanswered error", [&](DiagnosticData&) {}, [](const DiagnosticData& s) { return s.unregistered(); }},
      {"blacklist-limited error",
       [&](DiagnosticData& error) { error.markSentToController(); error.markBlacklisted(); },
       [](const DiagnosticData& s) { return s.blacklistLimited(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry is needed for each case because the -3 answer limits the whole error type,
    // and because "E:" would otherwise keep the outcome of the case before.
    registry_ = std::make_unique<DiagnosticRegistry>(state_, session_, manager());
    auto& error = registry().registerErrorByNameWithStackTraces("E");
    c.prepare(error);
    auto& stackTrace = registry().registerStackTrace("E:", trace());
    EXPECT_TRUE(c.outcome(stackTrace));
  }
}

TEST_F(DiagnosticRegistryTest, StackTraceReleasesItsAgentLimitedError) {
  setProperty("max-error-add-registration-limit", "0");
  auto& error = registry().registerErrorByNameWithStackTraces("E");
  EXPECT_TRUE(error.agentLimited());
  EXPECT_TRUE(registry().registerStackTrace("E:", trace()).agentLimited());  // the shared limit
  setProperty("max-error-add-registration-limit", "10");
  // Registering a trace also re-examines its error. With the limit raised, the agent-limited error
  // is put back in the queue, and the new trace must wait because the error has no id yet.
  auto& stackTrace = registry().registerStackTrace("E:", trace(2));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Unsetting agentLimited for stack trace error \"E\""));
  EXPECT_TRUE(error.queuedForRegistration());
  EXPECT_TRUE(stackTrace.unregistered());  // waits for its error
  send();
  respond({{kDiagnosticTypeError, {{"E:", 1}}}});
  EXPECT_TRUE(stackTrace.queuedForRegistration());
}

TEST_F(DiagnosticRegistryTest, WaitingStackTracesFollowTheirError) {
  // Makes the controller count as one that accepts stack trace entries. Without this call traces
  // are sent as type ERROR, as in StackTracesAsErrorsForAnOlderController, and the STACK_TRACE
  // checks below would fail.
  supportStackTraceAdds();
  auto& error = registry().registerErrorByNameWithStackTraces("E");
  auto& first = registry().registerStackTrace("E:", trace(1));
  auto& second = registry().registerStackTrace("E:", trace(2));
  EXPECT_TRUE(first.unregistered());
  // Only the error goes out first. A trace entry has to name its error's controller id, and that
  // id arrives with the answer.
  auto sent = send();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(1u, sent.count("E:"));

  respond({{kDiagnosticTypeError, {{"E:", 31}}}});
  EXPECT_TRUE(error.isRegistered());
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Queueing 2 stack trace diagnostics for newly registered error E:"));
  EXPECT_TRUE(first.queuedForRegistration());
  EXPECT_TRUE(second.queuedForRegistration());

  sent = send();
  ASSERT_EQ(2u, sent.size());
  const auto& entry = sent.at(first.key());
  EXPECT_EQ("STACK_TRACE", entry.diagnostictype());
  ASSERT_EQ(1, entry.configentities_size());
  EXPECT_EQ("ERROR", entry.configentities(0).entitytype());
  // The 31 is the id the controller just gave to "E:", which links the trace to its error. The
  // details hold a serialized throwable whose class name is the error's name, without the colon of
  // its key.
  EXPECT_EQ(31, entry.configentities(0).entityid());
  dtopb::ZVThrowableList throwables;
  ASSERT_TRUE(throwables.ParseFromString(entry.details()));
  ASSERT_EQ(1, throwables.zvthrowablelist_size());
  EXPECT_EQ("E", throwables.zvthrowablelist(0).classname());
  EXPECT_EQ(1, throwables.zvthrowablelist(0).zvstacktraceelements(0).linenumber());

  // A refused error marks what still waits for it.
  auto& refused = registry().registerErrorByNameWithStackTraces("R");
  auto& waiting = registry().registerStackTrace("R:", trace());
  send();
  // Both traces sent earlier are still open and go out again with "R:", so they are answered here
  // too. The -3 belongs to the error group and does not keep the stack trace group from being
  // registered.
  respond({{kDiagnosticTypeError, {{"R:", -3}}}, {kDiagnosticTypeStackTrace, {{first.key(), 40}, {second.key(), 41}}}});
  EXPECT_TRUE(refused.controllerLimited());
  EXPECT_TRUE(waiting.controllerLimited());
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG,
                          "Marking 1 stack trace diagnostics for error name \"R\" as controller-limited"));
  EXPECT_TRUE(first.isRegistered());
}

TEST_F(DiagnosticRegistryTest, FillEntries) {
  auto& tracked = registry().registerTrackedObject("Klass", false);
  auto& task = registry().registerThreadTask("task");
  auto sent = send();
  ASSERT_EQ(2u, sent.size());
  const auto& t = sent.at("Klass");
  EXPECT_EQ("TRACKED_OBJECT", t.diagnostictype());
  EXPECT_EQ("Klass", t.parent().parent().name());
  EXPECT_EQ(77, t.applicationcomponentnodeid());
  ASSERT_EQ(1, t.metainfo_size());
  EXPECT_EQ("SUB_TYPE", t.metainfo(0).name());
  EXPECT_EQ("APPLICATION", t.metainfo(0).value());
  EXPECT_FALSE(t.has_excluded());
  EXPECT_TRUE(tracked.sentToControllerForRegistration());
  EXPECT_TRUE(sent.at("task").has_summary());
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG,
                          "Sent diagnostic with key \"task\" and type THREAD_TASK to controller for registration"));
  // Unanswered sent items go out again with the next request.
  EXPECT_EQ(2u, send().size());
  EXPECT_TRUE(task.sentToControllerForRegistration());
}

TEST_F(DiagnosticRegistryTest, StackTracesAsErrorsForAnOlderController) {
  auto& error = registry().registerErrorByNameWithStackTraces("E");
  send();
  respond({{kDiagnosticTypeError, {{"E:", 3}}}});
  auto t = trace();
  // The text is copied before the trace is moved into the registry, as t is null afterwards.
  const std::string text = t->toString();
  auto& stackTrace = registry().registerStackTrace("E:", std::move(t));
  const auto sent = send();
  const auto& entry = sent.at(stackTrace.key());
  EXPECT_EQ("ERROR", entry.diagnostictype());
  EXPECT_EQ(text, entry.summary());
  EXPECT_FALSE(entry.has_details());
  // The answer arrives in the error group but under the trace's own key. The registry has to match
  // it to the stack trace item by that key, rather than create an error with id 12.
  respond({{kDiagnosticTypeError, {{stackTrace.key(), 12}}}});
  EXPECT_TRUE(stackTrace.isRegistered());
  EXPECT_EQ(12, stackTrace.controllerId());
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG,
                          "Interpreting registered error ADD ID 12 to belong to stack trace ADD because controller "
                          "doesn't support stack trace ADDs."));
  (void)error;
}

TEST_F(DiagnosticRegistryTest, AnswersOfAllKinds) {
  RecordingListener listener;
  registry().setTrackedObjectRegistrationListener(&listener);
  auto& registered = registry().registerErrorByName("Reg", "");
  auto& negative = registry().registerErrorByName("Neg", "");
  auto& missing = registry().registerErrorByName("Miss", "");
  auto& trackedOk = registry().registerTrackedObject("Ok", false);
  registry().registerTrackedObject("Refused", false);
  registry().registerTrackedObject("Unanswered", false);
  send();
  // Registered after the request was filled, so the answer below cannot name it. The listener
  // nevertheless hears of it as failed, along with the refused and unanswered classes.
  registry().registerTrackedObject("OnlyQueued", false);

  respond({{kDiagnosticTypeError, {{"Reg", 1}, {"Neg", -1}, {"Unknown:", 9}}},
           {kDiagnosticTypeTrackedObject, {{"Ok", 2}, {"Refused", -1}}}});
  EXPECT_TRUE(registered.isRegistered());
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "Application Diagnostic Data Reg of type ERROR is registered with id 1"));
  EXPECT_TRUE(negative.blacklisted());
  // An explicit -1 sets the blacklisted flag and leaves the state at sent, whereas an item missing
  // from the answer moves to the state BLACKLISTED. Code that looks only at state() would tell the
  // two apart, while blacklisted() is true for both.
  EXPECT_TRUE(negative.sentToControllerForRegistration());
  EXPECT_TRUE(logger_.has("agent", LogLevel::WARN,
                          "ADD Neg of type ERROR has been flagged for blacklisting and will not be registered."));
  EXPECT_TRUE(missing.blacklisted());
  EXPECT_EQ(DiagnosticData::BLACKLISTED, missing.state());
  EXPECT_TRUE(trackedOk.isRegistered());
  // An unknown key makes its item from the key.
  auto& unknown = registry().registerErrorByNameWithStackTraces("Unknown");
  EXPECT_TRUE(unknown.isRegistered());
  EXPECT_EQ("Unknown", unknown.name());

  // One answer gives one callback covering all its tracked objects. The failed names are compared
  // as a set, so their order is left open.
  ASSERT_EQ(1u, listener.calls.size());
  EXPECT_EQ(std::vector<std::string>{"Ok"}, listener.calls[0].first);
  std::set<std::string> failed(listener.calls[0].second.begin(), listener.calls[0].second.end());
  EXPECT_EQ((std::set<std::string>{"Refused", "Unanswered", "OnlyQueued"}), failed);

  // A repeated entry for an answered item: reported, skipped, not counted again.
  logger_.clear();
  // "Reg" keeps id 1 although 5 is offered now: the first answer stands. Each of the two repeated
  // entries logs one assertion line, matched by its prefix because the location after it varies.
  // The prefix quotes the registry's own expression, so rewording that expression breaks the
  // count.
  respond({{kDiagnosticTypeError, {{"Reg", 5}, {"Neg", -1}}}});
  EXPECT_EQ(1, registered.controllerId());
  std::size_t reports = 0;
  for (const auto& line : logger_.lines()) {
    reports += line.text.rfind("Assertion \"(!diagnosticData->dto())\" failed at ", 0) == 0;
  }
  EXPECT_EQ(2u, reports);
  EXPECT_FALSE(logger_.contains("flagged for blacklisting"));
}

TEST_F(DiagnosticRegistryTest, ConfigurationGate) {
  state_.setInitialConfigUpdateReceived(false);
  // The gate holds back sending, not registration: the item queues at once and goes out unchanged
  // when the gate opens.
  auto& item = registry().registerErrorByName("E", "");
  EXPECT_TRUE(item.queuedForRegistration());
  EXPECT_FALSE(registry().hasQueuedRegistrations());
  EXPECT_TRUE(send().empty());
  state_.setInitialConfigUpdateReceived(true);
  EXPECT_TRUE(registry().hasQueuedRegistrations());
  EXPECT_EQ(1u, send().size());
}

TEST_F(DiagnosticRegistryTest, ExclusionsFromTheConfiguration) {
  auto& error = registry().registerErrorByName("E", "");
  auto& task = registry().registerThreadTask("t");
  send();
  // This id does not fit in 32 bits, so the answer, the stored id and the exclusion parser must
  // all handle 64-bit values for the match below to work.
  respond({{kDiagnosticTypeError, {{"E", 5000000000}}}, {kDiagnosticTypeThreadTask, {{"t", 3}}}});

  dtopb::ApplicationDiagnosticDataInfo info;
  registry().applyConfiguration(info);  // no table: nothing
  auto* table = info.mutable_addtypevsexcludedids();
  // Covers the parser's edges: a leading "+" is accepted, while letters, an empty value, a lone
  // "-" and a number beyond 64 bits are each reported and skipped. "77" is valid but belongs to no
  // item, and its exclusion is logged all the same. Bad entries do not stop the good ones around
  // them.
  const std::pair<const char*, const char*> entries[] = {
      {"ERROR", "5000000000"}, {"ERROR", "x1"}, {"ERROR", "99999999999999999999"}, {"NOPE", "3"},
      {"THREAD_TASK", "+3"},   {"ERROR", ""},   {"ERROR", "-"},                    {"ERROR", "77"},
  };
  for (const auto& e : entries) {
    auto* entry = table->add_entry();
    entry->set_key(e.first);
    entry->set_value(e.second);
  }
  registry().applyConfiguration(info);
  EXPECT_TRUE(error.excluded());
  EXPECT_TRUE(task.excluded());
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Excluding ADD entry of type ERROR and id 5000000000"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Excluding ADD entry of type ERROR and id 77"));
  for (const char* bad : {"x1", "99999999999999999999", "", "-"}) {
    EXPECT_TRUE(logger_.has("agent", LogLevel::WARN, std::string("Unable to parse Diagnostic data ID ") + bad)) << bad;
  }
  EXPECT_TRUE(logger_.has("agent", LogLevel::WARN, "Unable to parse Diagnostic Data type NOPE"));
}

TEST_F(DiagnosticRegistryTest, ItemCap) {
  for (std::size_t i = 0; i < kMaxDiagnosticItemsPerType - 1; ++i) {
    registry().registerErrorByName("E" + std::to_string(i), "");
  }
  // 9,999 errors plus this trace make 10,000, which shows that traces draw on the same cap as
  // errors.
  registry().registerStackTrace("E0:", trace());  // the 10,000th, counted with the errors
  auto& beyond = registry().registerErrorByName("Beyond", "");
  auto& beyond2 = registry().registerErrorByName("Beyond2", "");
  // Callers receive a reference even when the cap is reached, so both calls return one shared
  // agent-limited item. Each call counts as dropped, but the warning is logged once.
  EXPECT_EQ(&beyond, &beyond2);
  EXPECT_TRUE(beyond.agentLimited());
  EXPECT_EQ(2u, registry().droppedItems());
  EXPECT_EQ(1u, logger_.count("Diagnostic data limit of 10000 items reached for type ERROR; further new items are "
                              "not registered"));
  // An answer for a key the registry cannot hold is skipped.
  respond({{kDiagnosticTypeError, {{"Stranger", 4}}}});
  // The answer for "Stranger" must not be written to the shared item, since every caller past the
  // cap holds a reference to it.
  EXPECT_FALSE(beyond.dto());
  EXPECT_TRUE(registry().registerThreadTask("task").queuedForRegistration());  // other types unaffected
}

TEST_F(DiagnosticRegistryTest, OutcomesReachParkedSnapshots) {
  auto& error = registry().registerErrorByName("E", "");
  // The snapshot refers to an error that has no controller id yet, so the manager parks it. The
  // answer supplies id 6 and releases the snapshot, and the upload then carries that id.
  manager().addCompletedSnapshot(rsd("g"), errors({{&error, {{"", "m", ""}}}}), false, false, false);
  EXPECT_EQ(1u, manager().parkedSnapshotCount());
  send();
  respond({{kDiagnosticTypeError, {{"E", 6}}}});
  EXPECT_EQ(0u, manager().parkedSnapshotCount());
  const auto request = upload();
  ASSERT_EQ(1, request.rsds_size());
  EXPECT_EQ(6, request.rsds(0).errorids(0));
}

}  // namespace
}  // namespace agent
}  // namespace zent
