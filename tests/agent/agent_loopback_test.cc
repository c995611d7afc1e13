// The agent's three uploads over real HTTP: the native client sends them to
// the controller stand-in on loopback, and this thread, standing for the
// JavaScript thread, delivers each outcome the client's workers hand over.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "Metrics.pb.h"
#include "agent/agent.h"
#include "agent/event_registry.h"
#include "agent/http/response_payload.h"
#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"
#include "app_agent/http/http_client.h"
#include "support/loopback_endpoints.h"
#include "support/capturing_logger.h"
#include "support/loopback_controller.h"
#include "support/recording_agent_delegate.h"
#include "support/recording_response_delegate.h"
#include "support/test_agent.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::LoopbackController;
using testing::RecordedRequest;
using testing::RecordingAgentDelegate;
using testing::RecordingResponseDelegate;
using testing::ScriptedReply;
using testing::TestAgent;
namespace pb = zentrovalis::pb::Agent;

constexpr const char* kMetricName = "Custom Metrics|Queue depth";
// The agent's clock is pinned to this value, so the timestamps and the skew expected below are
// exact numbers.
constexpr std::int64_t kNow = 1700000123456;
const char kAccountKey[] = "loopback-account-key";
// The 42 and 7 in these paths are the componentNodeId and machineId set in the fixture's
// constructor. Changing one side alone leaves a reply scripted for a path the client does not
// request.
const char kRegistrationPath[] = "/controller/rest/v1/appagent/42/metrics";
const char kMetricDataPath[] = "/controller/instance/7/metrics_PB_2";
const char kEventDataPath[] = "/controller/instance/7/events_PB_2";

// Returns the metric under the name it was created with and assigns id 900, which the later metric
// upload must carry.
std::string registrationAnswer() {
  pb::MetricRegistrationResponse response;
  auto* entry = response.add_registeredmetrics();
  entry->set_name(kMetricName);
  entry->set_id(900);
  response.set_issuccess(true);
  return response.SerializeAsString();
}

// Gives the controller the same time as the agent, so this reply implies a skew of 0. The delegate
// is expected to hear of no skew from it.
std::string metricDataAnswer() {
  pb::MetricDataResponse response;
  response.set_controllertimestamp(kNow);
  response.set_issuccess(true);
  return response.SerializeAsString();
}

// Puts the controller ahead of the agent's pinned clock: (kNow + 5000) - kNow gives the timeSkew
// of 5000 that the first test expects.
std::string eventAnswer() {
  pb::EventDataResponse response;
  response.set_controllertimestamp(kNow + 5000);
  response.set_issuccess(true);
  return response.SerializeAsString();
}

// Joins a real client to the agent under test. Finished requests collect in responses and reach
// the agent only through deliverUpTo, so a test decides when the agent sees each outcome and can
// check its state between deliveries.
class AgentLoopbackTest : public ::testing::Test {
 protected:
  AgentLoopbackTest() {
    auto& state = agent.testState();
    state.nodeIdentity().componentNodeId = 42;
    state.controllerSession().machineId = "7";
    state.controllerSession().accountKey = kAccountKey;
    state.setNow(kNow);
    state.setInitialConfigUpdateReceived(true);
  }

  static ControllerInfo controllerInfo(int port) { return testing::loopbackControllerInfo(port); }

  // Waits for the n-th outcome and delivers every outcome not delivered yet.
  void deliverUpTo(std::size_t n) {
    ASSERT_TRUE(responses.waitFor(n));
    // A local list keeps the loop steady: delivering an outcome can send another request, whose
    // own outcome may be recorded while the loop runs.
    const auto outcomes = responses.outcomes();
    // The count lives in the fixture, so no outcome is delivered twice: after deliverUpTo(1),
    // deliverUpTo(2) starts at index 1.
    for (; delivered < n; ++delivered) http::deliverResponse(*outcomes[delivered].payload, transportLogger);
  }

  // Declaration order matters from here to agent. The client's initializer reads the stand's port
  // and binds responses and transportLogger, and the agent takes the delegate and the client.
  // Destruction runs in reverse, so the agent goes before the client, and the client before what
  // it refers to.
  LoopbackController stand;
  CapturingLogger transportLogger;
  RecordingResponseDelegate responses;
  http::Client client{responses, controllerInfo(stand.controller().port()), AnalyticsInfo(), transportLogger};
  RecordingAgentDelegate delegate;
  TestAgent agent{&delegate, client};
  std::size_t delivered = 0;
};

// Runs the three uploads one after another. Waiting for each outcome before the next send fixes
// the order of the recorded requests, which the checks at the end rely on.
TEST_F(AgentLoopbackTest, RegistersUploadsMetricsAndEvents) {
  stand.controller().script("PUT", kRegistrationPath, ScriptedReply::ok(registrationAnswer()));
  stand.controller().script("POST", kMetricDataPath, ScriptedReply::ok(metricDataAnswer()));
  stand.controller().script("POST", kEventDataPath, ScriptedReply::ok(eventAnswer()));
  auto& state = agent.testState();
  auto& session = state.controllerSession();

  const MetricHandle handle = agent.createMetric(kMetricName, 0, 2, 1, 0);
  agent.registerMetrics();
  // The registration answer has to be applied before the upload below, since that is where the
  // metric gets its id 900.
  deliverUpTo(1);
  EXPECT_EQ(state.metricRegistry().registeredCount(), 1u);
  EXPECT_FALSE(state.metricRegistry().hasPendingRegistrations());

  agent.reportMetric(handle, 5);
  agent.rollupAndSendMetrics();
  deliverUpTo(2);

  agent.addEvent("ERROR", "AGENT_EVENT", "disk full", {});
  agent.sendEvents();
  deliverUpTo(3);
  EXPECT_EQ(state.eventRegistry().pendingEventCount(), 0u);
  EXPECT_EQ(session.timeSkew, 5000);
  // Exactly one entry: the metric data reply matched the agent's clock, and only the event reply
  // moved the skew.
  EXPECT_EQ(delegate.skews, std::vector<std::int64_t>{5000});
  EXPECT_FALSE(session.metricRegistrationSlot.busy());
  EXPECT_FALSE(session.metricDataSlot.busy());
  EXPECT_FALSE(session.eventDataSlot.busy());
  EXPECT_EQ(session.consecutiveFailures, 0u);

  const auto requests = stand.controller().requests();
  ASSERT_EQ(requests.size(), 3u);
  const struct {
    const char* method;
    const char* path;
  } expected[] = {{"PUT", kRegistrationPath}, {"POST", kMetricDataPath}, {"POST", kEventDataPath}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].path, expected[i].path);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/x-protobuf");
    EXPECT_TRUE(requests[i].hasHeader("Authorization"));
  }
  pb::MetricRegistrationRequest registration;
  ASSERT_TRUE(registration.ParseFromString(requests[0].body));
  ASSERT_EQ(registration.metricstoregister_size(), 1);
  EXPECT_EQ(registration.metricstoregister(0).name(), kMetricName);
  EXPECT_EQ(registration.accountkey(), kAccountKey);
  pb::MetricDataRequest data;
  ASSERT_TRUE(data.ParseFromString(requests[1].body));
  EXPECT_EQ(data.nodeid(), 42);
  // The stamp is the start of the last complete minute: kNow cut down to its minute is
  // 1700000100000, and one minute of 60000 less is 1700000040000.
  EXPECT_EQ(data.skewadjustedtimestamp(), 1700000040000);
  ASSERT_EQ(data.data_size(), 1);
  EXPECT_EQ(data.data(0).metricid(), 900);
  EXPECT_EQ(data.data(0).sum(), 5);
  pb::EventDataRequest events;
  ASSERT_TRUE(events.ParseFromString(requests[2].body));
  ASSERT_EQ(events.events().agentedlist_size(), 1);
  EXPECT_EQ(events.events().agentedlist(0).summary(), "disk full");
}

// Covers a second rollup while the first upload is unanswered. The slot holds one request at a
// time, so the new one goes out only when the aborted outcome of the old one is delivered.
TEST_F(AgentLoopbackTest, MetricDataHeldByTheControllerIsCancelledAndSentAfresh) {
  // Replies are used in order: the first request is held open and the fresh one gets the normal
  // answer.
  stand.controller().script("POST", kMetricDataPath, {ScriptedReply::hold(), ScriptedReply::ok(metricDataAnswer())});
  auto& session = agent.testState().controllerSession();

  agent.rollupAndSendMetrics();
  // The first request must have reached the stand before it is cancelled. Otherwise the fresh
  // request could be the one to meet the held reply, and no second outcome would come.
  ASSERT_TRUE(stand.controller().waitForRequests(1));
  agent.rollupAndSendMetrics();  // still pending: cancelled
  deliverUpTo(1);                // the aborted outcome sends the fresh request
  EXPECT_EQ(responses.outcomes()[0].status, http::ResponseStatus::ABORTED);
  EXPECT_TRUE(
      agent.capturingLogger().has(kChannelAgent, LogLevel::DEBUG, "Sending new Metric data request after abort"));
  // Busy again, now with the fresh request, which was sent from within the delivery above.
  ASSERT_TRUE(session.metricDataSlot.busy());

  deliverUpTo(2);
  EXPECT_EQ(responses.outcomes()[1].status, http::ResponseStatus::SUCCESS);
  EXPECT_FALSE(session.metricDataSlot.busy());
  // Once the success is delivered, the slot keeps no pointer to the finished request.
  EXPECT_EQ(session.metricDataSlot.request(), nullptr);
  ASSERT_TRUE(stand.controller().waitForRequests(2));
  // The stand still holds the first reply although its client side was aborted, so it is let go
  // before the fixture is torn down.
  stand.controller().releaseHeld();
}

}  // namespace
}  // namespace agent
}  // namespace zent
