// The application agent's upload operations over a real state and a scripted
// HTTP delegate: the gates in their order with their texts and levels, the
// snapshot rotation between the pending gate and the nothing-to-send gate,
// the log upload's final status, and mark node historical.

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/operations_manager.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/top_summary_stats_collector.h"
#include "support/analytics_samples.h"
#include "support/capturing_logger.h"
#include "support/recording_app_agent_delegate.h"
#include "support/scripted_http_delegate.h"
#include "support/temp_dir.h"
#include "support/test_app_agent.h"

namespace zent {
namespace agent {
namespace {

using http::AppAgentControllerSession;
using http::RequestSlot;
using http::ResponseStatus;
using testing::CapturingLogger;
using testing::ScriptedHttpDelegate;
using testing::TestAppAgent;

// The id sits on the parent message, and the operations manager lists the operation under that
// same number.
com::corvanthine::ee::dto::pb::AppAgentOperation logOperation(std::int64_t id) {
  com::corvanthine::ee::dto::pb::AppAgentOperation op;
  op.set_operationname("OPERATION_APP_AGENT_LOGS");
  op.mutable_parent()->set_id(id);
  return op;
}

// An unknown id gives "absent" instead of failing, so a mismatch shows up as readable text in the
// test output.
std::string statusOf(const OperationsManager& manager, std::int32_t id) {
  auto it = manager.operations().find(id);
  return it == manager.operations().end() ? "absent" : operationStatusName(it->second.status);
}

class AppAgentUploadsTest : public ::testing::Test {
 public:
  AppAgentUploadsTest() : http_(httpLogger_) {
    http_.mutableAnalyticsInfo().host = "analytics.example";
    std::ofstream(logs_.file("agent.log")) << "alpha";
    newAgent();
  }

  // The old agent is destroyed before the new one is built on the same delegates. The HTTP
  // delegate survives with its count of sent requests, so tests compare against a count taken
  // beforehand. The new agent has its own logger and state, so the log directory and the
  // configuration flag must be set again.
  void newAgent(bool reuseNode = false) {
    agent_.reset();
    auto info = testing::testAppAgentInfo();
    info.reuseNode = reuseNode;
    agent_ = std::make_unique<TestAppAgent>(delegate_, http_, info);
    log().addLogDirectory(logs_.path());
    state()->setInitialConfigUpdateReceived(true);
  }

  // These accessors ask the current agent each time, so they stay right after newAgent(). A
  // reference kept across that call would belong to the former agent.
  std::shared_ptr<AppAgentState> state() const { return agent_->appAgentState(); }
  AppAgentControllerSession& session() const { return state()->appControllerSession(); }
  CapturingLogger& log() const { return agent_->capturingLogger(); }
  bool logged(LogLevel level, const std::string& text) const { return log().has(kChannelAgent, level, text); }

  // The logger precedes the HTTP delegate built on it, and the agent stands last so that it is
  // destroyed before everything it uses.
  testing::TempDir logs_;
  CapturingLogger httpLogger_;
  ScriptedHttpDelegate http_;
  testing::RecordingAppAgentDelegate delegate_;
  std::unique_ptr<TestAppAgent> agent_;
};

// One upload kind: its operation, its slot, how a test gives it something to
// send (null: the test cannot) and takes it away again, and its lines.
struct UploadKind {
  const char* request;
  void (AppAgent::*operation)();
  // A function rather than a reference, because newAgent() replaces the session that owns the
  // slot.
  RequestSlot& (*slot)(AppAgentControllerSession&);
  std::function<void(AppAgentUploadsTest&)> giveData;
  std::function<void(AppAgentUploadsTest&)> takeData;
  std::string backingOff, noInitialConfig, pending, nothing, scheduling;
};

class UploadGatesTest : public AppAgentUploadsTest {
 protected:
  std::vector<UploadKind> kinds() {
    // The file-upload lambda captures its own copy and is mutable, so the ids run 101, 102 and so
    // on within one list. Each call of kinds() begins again at 100, and the fresh agent of each
    // row makes that harmless to the lookup by id.
    std::int64_t nextOperation = 100;
    return {
        {"Object registration", &AppAgent::registerObjects,
         [](AppAgentControllerSession& s) -> RequestSlot& { return s.objectRegistrationSlot; },
         [](AppAgentUploadsTest& t) { t.state()->setObjectsRegistered(false); },
         [](AppAgentUploadsTest& t) { t.state()->setObjectsRegistered(true); },
         "Connection back off limitation in effect for object registration",
         "Attempting to register objects without an initial config update",
         "Skipping object registration request as a previous request is still pending",
         "Skipping object registration request as no new objects were defined",
         "Scheduling new object registration request"},
        {"Snapshot data", &AppAgent::processAndSendSnapshots,
         [](AppAgentControllerSession& s) -> RequestSlot& { return s.snapshotDataSlot; },
         [](AppAgentUploadsTest& t) {
           // An empty process snapshot is enough, since the gate looks at whether one is waiting
           // and not at its content.
           t.state()->snapshotManager().addProcessSnapshot(
               std::make_unique<com::corvanthine::ee::dto::pb::ProcessSnapshotData>());
         },
         nullptr, "Connection back off limitation in effect for snapshot data",
         "Attempting to send snapshots without an initial config update",
         "Skipping snapshot data request as a previous request is still pending",
         "Skipping snapshot data request as no new snapshots were created", "Scheduling new snapshot data request"},
        {"Analytics data", &AppAgent::sendAnalyticsData,
         [](AppAgentControllerSession& s) -> RequestSlot& { return s.analyticsDataSlot; },
         [](AppAgentUploadsTest& t) {
           t.state()->analyticsCollector().setEnabled(true);
           t.state()->analyticsCollector().queueEvent(test::minimalAnalyticsEvent().source());
         },
         nullptr, "Connection back off limitation in effect for analytics data",
         "Attempting to send analytics data without an initial config update",
         "Skipping analytics data request as a previous request is still pending",
         "Skipping analytics data request as no new data is available", "Scheduling new analytics data request"},
        {"Top summary stats", &AppAgent::processAndSendTopSummaryStats,
         [](AppAgentControllerSession& s) -> RequestSlot& { return s.topSummaryStatsSlot; },
         [](AppAgentUploadsTest& t) {
           t.state()->topSummaryStatsCollector().record(nullptr, "HTTP", "call", "57", 1, 100);
         },
         nullptr, "Connection back off limitation in effect for top summary stats",
         "Attempting to send top summary stats without an initial config update",
         "Skipping top summary stats request as a previous request is still pending",
         "Skipping top summary stats request as no new data is available", "Scheduling new top summary stats request"},
        {"File upload", &AppAgent::uploadLogfiles,
         [](AppAgentControllerSession& s) -> RequestSlot& { return s.fileUploadSlot; },
         [nextOperation](AppAgentUploadsTest& t) mutable {
           // A failed ASSERT leaves this lambda only; the test that asked for data goes on.
           ASSERT_TRUE(t.state()->operationsManager().handleOperation(logOperation(++nextOperation)));
           // During an upload the operation waits for it to end.
           if (!t.session().fileUploadSlot.busy())
             ASSERT_TRUE(t.state()->operationsManager().awaitArchive(std::chrono::seconds(60)));
         },
         nullptr, "Connection back off limitation in effect for log file upload",
         "Attempting to upload log files without an initial config update",
         "Skipping log upload request as a previous request is still pending",
         "Skipping uploading agent logs since there are not any to upload", "Scheduling new log upload request"},
    };
  }

  // unique_ptr has no ->* operator, so the member pointer is applied to the raw pointer.
  void run(const UploadKind& kind) { (agent_.get()->*kind.operation)(); }
  // Used to show silence: a run that stops at one gate must leave no line of the other gates at
  // the given level.
  bool anyOf(const UploadKind& kind, LogLevel level) const {
    for (const auto* text : {&kind.backingOff, &kind.noInitialConfig, &kind.pending, &kind.nothing, &kind.scheduling}) {
      if (logged(level, *text)) return true;
    }
    return false;
  }
};

// The numbers give the order in which an upload evaluates its gates, but the test visits them as
// 1, 2, 5, 3, 4. The pending gate needs a request already on its way, and the last gate needs the
// data to be used up.
TEST_F(UploadGatesTest, EachGateStopsInItsOrderWithItsLine) {
  for (const UploadKind& kind : kinds()) {
    SCOPED_TRACE(kind.request);
    // A fresh agent per kind, so that failures, busy slots and log lines of one kind cannot affect
    // the next.
    newAgent();
    const std::size_t sentBefore = http_.sentCount();
    if (kind.giveData) kind.giveData(*this);

    // 1. Back-off comes first, even with data waiting and no initial
    // configuration: the later gates are not evaluated.
    session().consecutiveFailures = 5;
    state()->setInitialConfigUpdateReceived(false);
    run(kind);
    EXPECT_TRUE(logged(LogLevel::WARN, kind.backingOff));
    EXPECT_FALSE(logged(LogLevel::WARN, kind.noInitialConfig));
    session().consecutiveFailures = 0;

    // 2. The initial configuration.
    log().clear();
    // The failure count is back at 0 while the flag is still down, so this run gets exactly one
    // gate further than the last.
    run(kind);
    EXPECT_TRUE(logged(LogLevel::WARN, kind.noInitialConfig));
    EXPECT_FALSE(anyOf(kind, LogLevel::DEBUG));
    state()->setInitialConfigUpdateReceived(true);
    EXPECT_EQ(sentBefore, http_.sentCount());

    if (kind.giveData) {
      // 5. Send.
      log().clear();
      run(kind);
      EXPECT_TRUE(logged(LogLevel::DEBUG, kind.scheduling));
      ASSERT_EQ(sentBefore + 1, http_.sentCount());
      EXPECT_EQ(kind.request, http_.last().name);
      EXPECT_TRUE(kind.slot(session()).busy());

      // 3. A request still pending, even with new data waiting.
      kind.giveData(*this);
      log().clear();
      run(kind);
      EXPECT_TRUE(logged(LogLevel::WARN, kind.pending));
      EXPECT_EQ(sentBefore + 1, http_.sentCount());

      // The outcome frees the slot; the data given meanwhile goes next.
      http_.complete(http_.sentCount() - 1, ResponseStatus::ERROR, 500);
      // The request ended in an error with status 500. The slot is freed all the same, and a
      // single failure does not bring on the back-off, so the next run can send.
      EXPECT_FALSE(kind.slot(session()).busy());
      // A log operation that came during the upload has its archive built
      // now (the first call starts the build, the second waits for it).
      state()->operationsManager().archiveReady();
      // Both calls are made for every kind and their results are ignored, because only the file
      // upload has an archive to wait for.
      state()->operationsManager().awaitArchive(std::chrono::seconds(60));
      log().clear();
      run(kind);
      EXPECT_TRUE(logged(LogLevel::DEBUG, kind.scheduling));
      ASSERT_EQ(sentBefore + 2, http_.sentCount());
      http_.complete(http_.sentCount() - 1, ResponseStatus::ERROR, 500);
      // Registration depends on a flag that the failed answer leaves down, so it must be raised by
      // hand. For the other kinds the send has already used up the data.
      if (kind.takeData) kind.takeData(*this);
    }

    // 4. Nothing to send.
    log().clear();
    run(kind);
    EXPECT_TRUE(logged(LogLevel::DEBUG, kind.nothing));
    EXPECT_FALSE(anyOf(kind, LogLevel::WARN));
    // A kind with data has sent twice, once before and once after the pending gate; none of the
    // stopped runs adds to the count.
    EXPECT_EQ(kind.giveData ? sentBefore + 2 : sentBefore, http_.sentCount());
    EXPECT_FALSE(kind.slot(session()).busy());
  }
}

TEST_F(UploadGatesTest, ANewOrDisabledAgentSendsNoUpload) {
  // A new agent, or one the controller disabled: the flag is down either way.
  state()->setInitialConfigUpdateReceived(false);
  // The agent is not renewed between the kinds, because newAgent() raises the flag again.
  for (const UploadKind& kind : kinds()) {
    if (kind.giveData) kind.giveData(*this);
    run(kind);
    EXPECT_TRUE(logged(LogLevel::WARN, kind.noInitialConfig)) << kind.request;
  }
  EXPECT_EQ(0u, http_.sentCount());
}

// A throw from the transport must end inside the operation as one ERROR line and leave the slot
// free. A slot left busy would stop every later upload of that kind at the pending gate.
TEST_F(UploadGatesTest, ATransportThatThrowsIsLoggedAndTheNextCallSendsAgain) {
  for (const UploadKind& kind : kinds()) {
    if (!kind.giveData) continue;
    SCOPED_TRACE(kind.request);
    newAgent();
    kind.giveData(*this);
    http_.throwOnSend("transport gone");
    EXPECT_NO_THROW(run(kind));
    http_.throwOnSend("");
    EXPECT_TRUE(logged(LogLevel::ERROR, std::string("Failed to send ") + kind.request + " request: transport gone"));
    EXPECT_FALSE(kind.slot(session()).busy());

    // Data is given again because the failed attempt may have used up the first batch.
    kind.giveData(*this);
    // Read after the throw, so it makes no difference whether the failed attempt was counted.
    const std::size_t sentBefore = http_.sentCount();
    run(kind);
    EXPECT_EQ(sentBefore + 1, http_.sentCount());
    EXPECT_TRUE(kind.slot(session()).busy());
    // Ends the open request while its agent still exists; the next row destroys that agent.
    http_.completeAll({ResponseStatus::ERROR, 0, ""});
  }
}

// --- Configuration poll --------------------------------------------------------

TEST_F(AppAgentUploadsTest, APollStillInFlightIsCancelledAndExactlyOneNewPollFollows) {
  // A cancelled request can end in two ways: inside the cancel call itself, or later, when its
  // aborted outcome is delivered. Either way the old poll must be replaced once.
  for (const bool cancelCompletesAtOnce : {false, true}) {
    SCOPED_TRACE(cancelCompletesAtOnce ? "host road" : "native road");
    newAgent();
    // A new agent polls at once: there is no initial-configuration gate.
    state()->setInitialConfigUpdateReceived(false);
    http_.setCancelCompletesAtOnce(cancelCompletesAtOnce);
    const std::size_t before = http_.sentCount();
    agent_->updateConfig();
    ASSERT_EQ(before + 1, http_.sentCount());
    EXPECT_EQ("Agent config", http_.last().name);
    EXPECT_TRUE(logged(LogLevel::INFO, "Scheduling new config update request"));

    log().clear();
    // The second call finds the first poll in the slot and cancels it. The replacement is
    // announced by the line about queuing after an abort, so the usual scheduling line must be
    // missing.
    agent_->updateConfig();
    EXPECT_EQ(1, http_.exchange(before).cancelCalls);
    EXPECT_TRUE(logged(LogLevel::INFO, "Previous pending config request has been aborted"));
    EXPECT_FALSE(logged(LogLevel::INFO, "Scheduling new config update request"));
    // Here nothing new may be sent until the abort has arrived: the count stays at before + 1 and
    // reaches before + 2 only after the delivery. Sending earlier would put two polls on the wire.
    if (!cancelCompletesAtOnce) {
      EXPECT_EQ(before + 1, http_.sentCount());
      ASSERT_TRUE(http_.deliverAborted(before));
    }
    ASSERT_EQ(before + 2, http_.sentCount());
    EXPECT_EQ(1u, http_.openCount());
    EXPECT_TRUE(session().configSlot.busy());
    EXPECT_EQ(1u, log().count("Queuing new Agent config request after abort"));
    if (cancelCompletesAtOnce) {
      // The abort completed inside cancel: the new poll went out before the
      // INFO line.
      const auto lines = log().lines();
      // Both indexes start at lines.size(), meaning not found. A missing queuing line therefore
      // fails the comparison below, and the presence of the other line was checked above.
      std::size_t queued = lines.size(), aborted = lines.size();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text == "Queuing new Agent config request after abort") queued = i;
        if (lines[i].text == "Previous pending config request has been aborted") aborted = i;
      }
      EXPECT_LT(queued, aborted);
    }
    // The delegate outlives the agent, so the setting is taken back before the open poll is ended.
    http_.setCancelCompletesAtOnce(false);
    http_.completeAll({ResponseStatus::ERROR, 0, ""});
  }
}

// Five failures stop an upload altogether, but a configuration poll is only thinned out: calls one
// and three are held back, calls two and four go through. Without this the agent would stop asking
// for its configuration.
TEST_F(AppAgentUploadsTest, TheBackOffLetsEveryOtherPollThroughAtFiveFailures) {
  http_.refuseSends(true);  // nothing stays in flight
  session().consecutiveFailures = 5;
  std::vector<bool> sent;
  for (int i = 0; i < 4; ++i) {
    log().clear();
    agent_->updateConfig();
    sent.push_back(logged(LogLevel::INFO, "Scheduling new config update request"));
    // Comparing the two flags for inequality demands exactly one of the lines per call: either the
    // poll is scheduled or the back-off is reported.
    EXPECT_NE(sent.back(), logged(LogLevel::WARN, "Connection back off limitation in effect for config request"));
  }
  // The extra parentheses keep the commas between the braces from being read as separate macro
  // arguments.
  EXPECT_EQ((std::vector<bool>{false, true, false, true}), sent);
  http_.refuseSends(false);
}

// --- Snapshot rotation ---------------------------------------------------------

TEST_F(AppAgentUploadsTest, SnapshotsRotateOnlyOnCallsThatPassTheFirstThreeGates) {
  SnapshotManager& manager = state()->snapshotManager();
  // The snapshot below refers to this error, and nothing in the test completes the error, so the
  // snapshot stays parked until it expires.
  DiagnosticData& never = state()->diagnosticRegistry().registerError("never", "Never", "");
  manager.rotateIncompleteSnapshots();
  auto rsd = std::make_unique<com::corvanthine::ee::dto::pb::RequestSegmentData>();
  rsd->set_requestguid("parked");
  SnapshotManager::PendingErrors errors;
  errors[&never].count = 1;
  manager.addCompletedSnapshot(std::move(rsd), std::move(errors), false, false, false);
  ASSERT_EQ(1u, manager.parkedSnapshotCount());

  // A call that passes rotates once and sends the process snapshot; its
  // request stays pending.
  manager.addProcessSnapshot(std::make_unique<com::corvanthine::ee::dto::pb::ProcessSnapshotData>());
  // This is the first rotation after the snapshot was parked, and it counts towards its expiry.
  agent_->processAndSendSnapshots();
  ASSERT_TRUE(session().snapshotDataSlot.busy());

  // Stopped calls do not rotate: ten at each of the first three gates.
  for (int i = 0; i < 10; ++i) agent_->processAndSendSnapshots();  // pending
  // Five more rotations would expire the snapshot, so ten calls at each gate would reveal a gate
  // that let the rotation run.
  state()->setInitialConfigUpdateReceived(false);
  for (int i = 0; i < 10; ++i) agent_->processAndSendSnapshots();
  state()->setInitialConfigUpdateReceived(true);
  session().consecutiveFailures = 5;
  for (int i = 0; i < 10; ++i) agent_->processAndSendSnapshots();
  session().consecutiveFailures = 0;
  EXPECT_EQ(1u, manager.parkedSnapshotCount());

  // With the slot free each call rotates once: the snapshot parked before
  // one rotation expires at the sixth rotation after it.
  http_.complete(0, ResponseStatus::ERROR, 500);
  // With the earlier passing call these make five rotations since the parking, and the snapshot is
  // still there. The next call is the sixth and drops it.
  for (int i = 0; i < 4; ++i) agent_->processAndSendSnapshots();
  EXPECT_EQ(1u, manager.parkedSnapshotCount());
  agent_->processAndSendSnapshots();
  EXPECT_EQ(0u, manager.parkedSnapshotCount());
  EXPECT_TRUE(logged(LogLevel::WARN, "Dropping expired incomplete snapshot with guid parked"));
  EXPECT_TRUE(logged(LogLevel::DEBUG, "Skipping snapshot data request as no new snapshots were created"));
  // The five calls after the outcome rotated and then stopped at the last gate, so rotation does
  // not depend on having something to send.
  EXPECT_EQ(1u, http_.sentCount());
}

// --- Log upload --------------------------------------------------------------------

TEST_F(AppAgentUploadsTest, TheLogUploadsFinalStatusIsReportedOnce) {
  OperationsManager& operations = state()->operationsManager();
  // The first step runs once the archive is ready and before the upload, the second straight after
  // it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> afterSend;
    const char* status;
  };
  // Only the delivered case needs an outcome from the transport. In the other three the operation
  // fails within uploadLogfiles itself, so nothing is left to do after the send.
  const Case cases[] = {
      {"delivered", [] {}, [this] { http_.complete(http_.sentCount() - 1, ResponseStatus::SUCCESS, 200); },
       "SUCCESSFUL"},
      {"refused by the transport", [this] { http_.refuseSends(true); }, [] {}, "FAILED"},
      {"the transport throws", [this] { http_.throwOnSend("transport gone"); }, [] {}, "FAILED"},
      {"unreadable archive", [this, &operations] { std::remove(operations.logArchivePath().c_str()); }, [] {},
       "FAILED"},
  };
  std::int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(operations.handleOperation(logOperation(++id)));
    // The archive must be finished before the case is arranged, because one case deletes the file
    // from disk and would otherwise have nothing to remove.
    ASSERT_TRUE(operations.awaitArchive(std::chrono::seconds(60)));
    c.arrange();
    agent_->uploadLogfiles();
    c.afterSend();
    // Both settings are undone after every case, whichever it used, so that a fault arranged for
    // one cannot reach the next.
    http_.refuseSends(false);
    http_.throwOnSend("");
    // With -1 no operation is current any more, whether the upload succeeded or failed. The next
    // row relies on this to have its own operation archived.
    EXPECT_EQ(-1, operations.currentOperationId());
    EXPECT_EQ(c.status, statusOf(operations, id));
    EXPECT_FALSE(session().fileUploadSlot.busy());
    EXPECT_EQ(nullptr, session().fileUploadSlot.request());
  }
}

// --- Mark node historical -------------------------------------------------------

TEST_F(AppAgentUploadsTest, MarkNodeHistoricalGatesAndReplacement) {
  // A second delegate stands in for the shutdown client, so a request that wrongly went through
  // the agent's ordinary one would show up in its count.
  ScriptedHttpDelegate shutdown(httpLogger_);

  // No initial configuration: WARN, nothing sent.
  newAgent(true);
  // Node reuse is on for this agent, so the lowered flag is the only thing left to stop the
  // request.
  state()->setInitialConfigUpdateReceived(false);
  agent_->markNodeHistorical(shutdown);
  EXPECT_TRUE(logged(LogLevel::WARN, "Attempting to mark node historical without an initial config update"));
  EXPECT_EQ(0u, shutdown.sentCount());

  // No node reuse: nothing sent, nothing logged.
  newAgent(false);
  // Removes the lines written while the agent was set up, since the check below demands an empty
  // log.
  log().clear();
  agent_->markNodeHistorical(shutdown);
  EXPECT_EQ(0u, shutdown.sentCount());
  EXPECT_TRUE(log().lines().empty());

  // Node reuse: no back-off gate; a second call replaces the first request
  // (still pending) and both go through the given delegate only.
  newAgent(true);
  // Nine failures are well past the five that stop the uploads, yet the request must still go out.
  session().consecutiveFailures = 9;
  agent_->markNodeHistorical(shutdown);
  EXPECT_TRUE(logged(LogLevel::INFO, "Scheduling new mark node historical request"));
  const auto first = session().markNodeHistoricalSlot.request();
  agent_->markNodeHistorical(shutdown);
  ASSERT_EQ(2u, shutdown.sentCount());
  // A pending request does not block the second call, as it would for an upload. The slot takes a
  // new request, and the first exchange sees its pending side deleted.
  EXPECT_NE(first, session().markNodeHistoricalSlot.request());
  EXPECT_TRUE(shutdown.exchange(0).pendingDeleted);
  EXPECT_EQ("Mark node historical", shutdown.last().name);
  EXPECT_EQ(0u, http_.sentCount());
}

}  // namespace
}  // namespace agent
}  // namespace zent
