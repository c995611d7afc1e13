// The application agent's uploads over real HTTP: the native client sends
// them to the controller and analytics stand-ins on loopback, and this thread,
// standing for the JavaScript thread, delivers each outcome the client's
// workers hand over. Then the drills: transport failures up to the back-off,
// and a silent controller at shutdown.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/http/response_payload.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/http/http_client.h"
#include "app_agent/http/synchronous_client.h"
#include "app_agent/operations_manager.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "support/loopback_endpoints.h"
#include "support/analytics_samples.h"
#include "support/capturing_logger.h"
#include "support/loopback_controller.h"
#include "support/recording_app_agent_delegate.h"
#include "support/recording_response_delegate.h"
#include "support/temp_dir.h"
#include "support/test_app_agent.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::LoopbackController;
using testing::RecordingResponseDelegate;
using testing::ScriptedReply;
using testing::TestAppAgent;
namespace pb = zentrovalis::pb::Agent;

// The session's clock is fixed at this value, so a time skew can be computed exactly.
constexpr std::int64_t kNow = 1700000123456;
const char kRegistrationPath[] = "/controller/instance/7/btregistration_PB_2";
const char kSnapshotPath[] = "/controller/instance/7/snapshotdata_PB_2";
const char kUploadPath[] = "/controller/FileUploadServlet";
const char kMarkPath[] = "/controller/rest/mark-nodes-historical";

ControllerInfo controllerInfo(int port) { return testing::loopbackControllerInfo(port); }

AnalyticsInfo analyticsInfo(int port) { return testing::loopbackAnalyticsInfo(port); }

// Marking a node historical sends nothing unless the node is reused, so the shutdown test depends
// on this flag.
AppAgentInfo reusedNodeInfo() {
  AppAgentInfo info = testing::testAppAgentInfo();
  info.reuseNode = true;
  return info;
}

class AppAgentUploadsLoopbackTest : public ::testing::Test {
 protected:
  AppAgentUploadsLoopbackTest() {
    // The temporary stream is destroyed at the end of the statement, which closes the file and
    // puts its text on disk before an archive is built from it.
    std::ofstream(logs.file("agent.log")) << "alpha";
    agent.capturingLogger().addLogDirectory(logs.path());
    const auto state = agent.appAgentState();
    // The ids set here come back in the requests: machine id 7 in the paths
    // /controller/instance/7/ and component node id 42 in the query that marks the node
    // historical.
    state->nodeIdentity().componentNodeId = 42;
    session().machineId = "7";
    session().accountKey = "loopback-account-key";
    session().setClock([] { return kNow; });
    state->setInitialConfigUpdateReceived(true);
  }

  http::AppAgentControllerSession& session() { return agent.appAgentState()->appControllerSession(); }
  bool logged(LogLevel level, const std::string& text) {
    return agent.capturingLogger().has(kChannelAgent, level, text);
  }

  // Waits for the n-th outcome and delivers every outcome not delivered yet.
  void deliverUpTo(std::size_t n) {
    // A timeout returns from this helper without delivering anything. The loop resumes at the
    // first undelivered index, so a call with 2 after a call with 1 delivers index 1 alone, and
    // outcomes beyond n wait for a later call. The count covers the whole test, not the last
    // upload.
    ASSERT_TRUE(responses.waitFor(n));
    const auto outcomes = responses.outcomes();
    for (; delivered < n; ++delivered) http::deliverResponse(*outcomes[delivered].payload, transportLogger);
  }

  testing::TempDir logs;
  LoopbackController stand;
  CapturingLogger transportLogger;
  RecordingResponseDelegate responses;
  http::Client client{responses, controllerInfo(stand.controller().port()), analyticsInfo(stand.analytics().port()),
                      transportLogger};
  testing::RecordingAppAgentDelegate delegate;
  TestAppAgent agent{delegate, client, reusedNodeInfo()};
  std::size_t delivered = 0;
};

// Each upload is followed by its outcome before the next begins. That gives the controller's
// requests a fixed order, registration, snapshot, log file, on which the indexes 0, 1 and 2 near
// the end rely.
TEST_F(AppAgentUploadsLoopbackTest, EachUploadReachesItsEndpointAndItsAnswerIsApplied) {
  pb::Objects::RegistrationResponse registered;
  registered.set_issuccess(true);
  stand.controller().script("POST", kRegistrationPath, ScriptedReply::ok(registered.SerializeAsString()));
  pb::SnapshotDataResponse snapshotAnswer;
  snapshotAnswer.set_issuccess(true);
  snapshotAnswer.set_controllertimestamp(kNow + 5000);
  stand.controller().script("POST", kSnapshotPath, ScriptedReply::ok(snapshotAnswer.SerializeAsString()));
  stand.controller().script("POST", kUploadPath, ScriptedReply::ok("done"));
  stand.analytics().script("POST", "/v1/sinks/bt/", ScriptedReply::ok("{}"));
  const auto state = agent.appAgentState();

  agent.registerObjects();
  deliverUpTo(1);
  EXPECT_TRUE(state->objectsRegistered());

  auto psd = std::make_unique<com::corvanthine::ee::dto::pb::ProcessSnapshotData>();
  psd->mutable_processsnapshotdatasummary()->set_timetakeninmillisecs(77);
  state->snapshotManager().addProcessSnapshot(std::move(psd));
  agent.processAndSendSnapshots();
  deliverUpTo(2);
  // The skew is the controller's timestamp minus the fixed clock: (kNow + 5000) - kNow = 5000. The
  // delegate must hear of it exactly once.
  EXPECT_EQ(5000, session().timeSkew);
  EXPECT_EQ(std::vector<std::int64_t>{5000}, delegate.core.skews);

  state->analyticsCollector().setEnabled(true);
  const auto event = test::minimalAnalyticsEvent();
  state->analyticsCollector().queueEvent(event.source());
  agent.sendAnalyticsData();
  deliverUpTo(3);
  EXPECT_TRUE(logged(LogLevel::DEBUG, "Analytics data response {200}"));

  com::corvanthine::ee::dto::pb::AppAgentOperation operation;
  operation.set_operationname("OPERATION_APP_AGENT_LOGS");
  operation.mutable_parent()->set_id(9);
  ASSERT_TRUE(state->operationsManager().handleOperation(operation));
  // The upload needs a finished archive, so the test waits for it here; calling uploadLogfiles
  // earlier could find nothing to send.
  ASSERT_TRUE(state->operationsManager().awaitArchive(std::chrono::seconds(60)));
  agent.uploadLogfiles();
  deliverUpTo(4);
  EXPECT_EQ(OperationStatus::SUCCESSFUL, state->operationsManager().operations().at(9).status);

  // A delivered answer must both free the slot and drop its request, or the next upload of that
  // kind would be taken for one still pending.
  for (auto* slot : {&session().objectRegistrationSlot, &session().snapshotDataSlot, &session().analyticsDataSlot,
                     &session().fileUploadSlot}) {
    EXPECT_FALSE(slot->busy());
    EXPECT_EQ(nullptr, slot->request());
  }
  const auto controllerRequests = stand.controller().requests();
  ASSERT_EQ(3u, controllerRequests.size());
  EXPECT_EQ(kRegistrationPath, controllerRequests[0].path);
  pb::SnapshotDataRequest snapshotBody;
  ASSERT_TRUE(snapshotBody.ParseFromString(controllerRequests[1].body));
  EXPECT_EQ(1, snapshotBody.psds_size());
  // Cuts out the last query parameter. Without an ampersand rfind gives npos, npos + 1 wraps to 0,
  // and the whole query would be compared.
  EXPECT_EQ("operation-id=9", controllerRequests[2].query.substr(controllerRequests[2].query.rfind('&') + 1));
  const auto sink = stand.analytics().requests();
  ASSERT_EQ(1u, sink.size());
  EXPECT_EQ("[" + buildAnalyticsEvent(event.source()) + "]", sink[0].body);
}

TEST_F(AppAgentUploadsLoopbackTest, RepeatedTransportFailuresBackOffTheUploads) {
  stand.controller().setDefaultReply(ScriptedReply::drop());
  const auto state = agent.appAgentState();
  for (std::size_t i = 1; i <= 5; ++i) {
    // Every round needs a new snapshot, since a call with nothing to send would make no request
    // and so no failure. Before the rounds the failure count is 0 to 4, which still lets each of
    // them through.
    state->snapshotManager().addProcessSnapshot(std::make_unique<com::corvanthine::ee::dto::pb::ProcessSnapshotData>());
    agent.processAndSendSnapshots();
    deliverUpTo(i);
  }
  EXPECT_EQ(5u, session().consecutiveFailures);
  EXPECT_TRUE(logged(LogLevel::WARN, "Snapshot data request error {http status 0}"));

  // Objects wait, yet the back-off stops the upload first.
  agent.registerObjects();
  EXPECT_TRUE(logged(LogLevel::WARN, "Connection back off limitation in effect for object registration"));
  // Still the five snapshot requests: the registration was stopped before it reached the wire.
  EXPECT_EQ(5u, stand.controller().requests().size());
}

TEST_F(AppAgentUploadsLoopbackTest, ASilentControllerAtShutdownDoesNotHoldTheAgent) {
  stand.controller().script("POST", kMarkPath, ScriptedReply::hold());
  // Marking the node goes to the controller, so this client gets no analytics endpoint.
  http::SynchronousClient shutdown(controllerInfo(stand.controller().port()), AnalyticsInfo(), transportLogger);
  agent.markNodeHistorical(shutdown);
  // The synchronous client gave up on its own; the controller saw the request.
  ASSERT_TRUE(stand.controller().waitForRequests(1));
  const auto request = stand.controller().requests().at(0);
  EXPECT_EQ("application-component-node-ids=42", request.query);
  EXPECT_EQ("{}", request.body);
  // Unlike the slots of a delivered upload, this one still holds its request after the client gave
  // up.
  EXPECT_TRUE(session().markNodeHistoricalSlot.request() != nullptr);
  // Released last, so the request stayed unanswered during all the checks above.
  stand.controller().releaseHeld();
}

// At shutdown the queued events go through the blocking client, beside an
// ordinary upload still on the wire; a gate that stops them says how many
// stay queued.
TEST_F(AppAgentUploadsLoopbackTest, AtShutdownTheQueuedAnalyticsEventsGoThroughTheSynchronousClient) {
  // The replies are used in order: the first request is held open, the second is answered.
  stand.analytics().script("POST", "/v1/sinks/bt/", {ScriptedReply::hold(), ScriptedReply::ok("{}")});
  AnalyticsCollector& analytics = agent.appAgentState()->analyticsCollector();
  analytics.setEnabled(true);
  const auto event = test::minimalAnalyticsEvent();
  const std::string text = buildAnalyticsEvent(event.source());
  analytics.queueEvent(event.source());
  agent.sendAnalyticsData();
  // The ordinary upload must have arrived before the shutdown send begins, otherwise the shutdown
  // request could take the held reply and go unanswered.
  ASSERT_TRUE(stand.analytics().waitForRequests(1));
  analytics.queueEvent(event.source());
  analytics.queueEvent(event.source());
  // The event already on the wire no longer counts as queued, which leaves the two added after it.
  EXPECT_EQ(2u, agent.queuedAnalyticsEvents());

  http::SynchronousClient shutdown(controllerInfo(stand.controller().port()), analyticsInfo(stand.analytics().port()),
                                   transportLogger);
  agent.sendAnalyticsDataAtShutdown(shutdown);
  auto sink = stand.analytics().requests();
  // Index 1 is the shutdown request; both queued events travel in it as one array instead of one
  // request each.
  ASSERT_EQ(2u, sink.size());
  EXPECT_EQ("[" + text + ", " + text + "]", sink[1].body);
  EXPECT_EQ(0u, agent.queuedAnalyticsEvents());
  EXPECT_TRUE(logged(LogLevel::INFO, "Sending 2 queued analytics events at shutdown"));

  analytics.queueEvent(event.source());
  // With the flag down the gate refuses the send. The event must stay in the queue, count 1, and
  // the number of requests must remain 2.
  agent.appAgentState()->setInitialConfigUpdateReceived(false);
  agent.sendAnalyticsDataAtShutdown(shutdown);
  EXPECT_TRUE(logged(LogLevel::WARN,
                     "1 queued analytics events not sent at shutdown: the agent has no initial config update"));
  EXPECT_EQ(1u, agent.queuedAnalyticsEvents());
  EXPECT_EQ(2u, stand.analytics().requests().size());

  stand.analytics().releaseHeld();
  // Only the first upload reports to the recorder, because the shutdown client was not given it.
  // One outcome is therefore all there is to wait for.
  deliverUpTo(1);
  EXPECT_EQ("[" + text + "]", stand.analytics().requests().at(0).body);
}

}  // namespace
}  // namespace agent
}  // namespace zent
