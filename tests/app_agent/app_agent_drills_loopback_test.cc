// Failure drills of the configuration poll and the uploads over real HTTP:
// the native client sends to the controller stand-in on loopback, and this
// thread, standing for the JavaScript thread, delivers each outcome the
// client's workers hand over. Each drill checks what the stand-in received,
// in order, and what the agent logged.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "Common.pb.h"
#include "Config.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/http/response_payload.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/http/http_client.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "support/loopback_endpoints.h"
#include "support/naming_rule_builders.h"
#include "support/capturing_logger.h"
#include "support/loopback_controller.h"
#include "support/recording_app_agent_delegate.h"
#include "support/recording_response_delegate.h"
#include "support/test_app_agent.h"

namespace zent {
namespace agent {
namespace {

namespace pb = zentrovalis::pb::Agent;
namespace dto = com::corvanthine::ee::dto::pb;
using testing::CapturingLogger;
using testing::LoopbackController;
using testing::RecordedRequest;
using testing::RecordingResponseDelegate;
using testing::ScriptedReply;
using testing::TestAppAgent;

// The number in the path is the machine id. It is 0 until a registration has been applied; after
// registration(7, 42) the next poll goes to instance 7, not to the node id 42. The paths therefore
// tell which registration a request was sent under.
const char kFirstConfigPath[] = "/controller/instance/0/applicationConfiguration_PB_2";
const char kConfigPath7[] = "/controller/instance/7/applicationConfiguration_PB_2";
const char kSnapshotPath7[] = "/controller/instance/7/snapshotdata_PB_2";
const char kRegistrationPath7[] = "/controller/instance/7/btregistration_PB_2";
const char kRegistrationPath9[] = "/controller/instance/9/btregistration_PB_2";
const char kSnapshotPath9[] = "/controller/instance/9/snapshotdata_PB_2";
const char kEventsPath9[] = "/controller/instance/9/events_PB_2";

// A registration answer: the ids the controller assigns and the naming rules
// the first configuration needs.
pb::AgentConfigResponse registration(std::int64_t machineId, std::int64_t nodeId) {
  pb::AgentConfigResponse a;
  a.set_issuccess(true);
  a.set_machineid(machineId);
  a.set_componentnodeid(nodeId);
  a.set_componentid(5);
  a.set_applicationid(3);
  // Derived from the machine id so that an upload reveals its registration: registration(9, 77)
  // gives "account-9".
  a.set_accountkey("account-" + std::to_string(machineId));
  testing::naming::fillMinimalRuleHolder(a.mutable_txmatchruleholder());
  return a;
}

// A later poll's answer: the poll is incremental, so unchanged sections
// (naming rules included) are not repeated.
pb::AgentConfigResponse quietAnswer() {
  pb::AgentConfigResponse a;
  a.set_issuccess(true);
  return a;
}

// The message is serialised right here, so the caller may change or drop it once the script is
// set.
ScriptedReply reply(const google::protobuf::Message& message) {
  return ScriptedReply::ok(message.SerializeAsString());
}

ScriptedReply heldReply(const google::protobuf::Message& message) {
  ScriptedReply r = reply(message);
  r.action = ScriptedReply::Action::HOLD;
  return r;
}

pb::SnapshotDataResponse snapshotAnswer() {
  pb::SnapshotDataResponse a;
  a.set_issuccess(true);
  a.set_controllertimestamp(0);
  return a;
}

// The drills compare the whole list, so a request that should not have been sent fails the check
// just as a missing or misplaced one does.
std::vector<std::string> paths(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> result;
  for (const auto& r : requests) result.push_back(r.path);
  return result;
}

// Uses EXPECT rather than ASSERT because a fatal assertion is allowed only in functions that
// return void. A body that does not parse is reported with its path, and the caller goes on with
// whatever was read.
template <typename Message>
Message parsed(const RecordedRequest& request) {
  Message m;
  EXPECT_TRUE(m.ParseFromString(request.body)) << request.path;
  return m;
}

ControllerInfo controllerInfo(int port) { return testing::loopbackControllerInfo(port); }

AnalyticsInfo analyticsInfo(int port) { return testing::loopbackAnalyticsInfo(port); }

// The information the binding gives: it always announces and applies naming
// and backend configuration.
AppAgentInfo bindingInfo() {
  AppAgentInfo info = testing::testAppAgentInfo();
  info.supportsTransactionMatchPointConfigV2 = true;
  info.supportsBackendConfigV2 = true;
  return info;
}

class AppAgentDrillsLoopbackTest : public ::testing::Test {
 protected:
  // Waits for the n-th outcome and delivers every outcome not delivered yet.
  void deliverUpTo(std::size_t n) {
    // The number is a total since the start of the test, not a count of further outcomes: after
    // deliverUpTo(2), deliverUpTo(3) delivers one. A timeout here ends only this helper, and the
    // calling test runs on.
    ASSERT_TRUE(responses.waitFor(n));
    const auto outcomes = responses.outcomes();
    // Delivery happens on the calling thread, which is what makes the drills repeatable: the agent
    // reacts to an outcome at this point and not when a worker receives it. Outcomes beyond n wait
    // for a later call.
    for (; delivered < n; ++delivered) http::deliverResponse(*outcomes[delivered].payload, transportLogger);
  }

  // The agent's lines on channel "agent" whose text is one of `texts`, in
  // the order they were logged.
  std::vector<std::string> agentLines(const std::vector<std::string>& texts) const {
    // Texts have to match in full. A line logged twice is found twice, so the expected lists also
    // fix how often each one appears. Each text should be passed once, or its lines would be
    // counted double.
    std::vector<std::string> found;
    for (const auto& line : agent.capturingLogger().lines()) {
      if (line.channel != kChannelAgent) continue;
      for (const auto& text : texts)
        if (line.text == text) found.push_back(text);
    }
    return found;
  }

  // Resolved through the agent on every call, because a reset replaces the state and the session
  // that owns the slot. A reference kept across a reset would point into the old state.
  http::RequestSlot& configSlot() { return agent.appAgentState()->appControllerSession().configSlot; }

  // The time serves as a marker: a snapshot queued with 2 can be recognised by that value in the
  // upload that carries it.
  void queueProcessSnapshot(std::int64_t millis) {
    auto psd = std::make_unique<dto::ProcessSnapshotData>();
    psd->mutable_processsnapshotdatasummary()->set_timetakeninmillisecs(millis);
    agent.appAgentState()->snapshotManager().addProcessSnapshot(std::move(psd));
  }

  // The first poll, answered with a registration for machine 7, node 42.
  void registerNode() {
    agent.updateConfig();
    // Counts on the poll bringing exactly one new outcome and on no other request being open,
    // since any earlier outcome would be taken for the registration.
    deliverUpTo(delivered + 1);
    ASSERT_TRUE(agent.appAgentState()->initialConfigUpdateReceived());
  }

  LoopbackController stand;
  CapturingLogger transportLogger;
  RecordingResponseDelegate responses;
  http::Client client{responses, controllerInfo(stand.controller().port()), analyticsInfo(stand.analytics().port()),
                      transportLogger};
  testing::RecordingAppAgentDelegate delegate;
  TestAppAgent agent{delegate, client, bindingInfo()};
  std::size_t delivered = 0;
};

TEST_F(AppAgentDrillsLoopbackTest, AStalledPollIsCancelledAndReplacedThroughTheSameSlot) {
  // The stand-in never answers the first poll; the second gets the answer.
  stand.controller().script("POST", kFirstConfigPath, {heldReply(quietAnswer()), reply(registration(7, 42))});

  agent.updateConfig();
  ASSERT_TRUE(stand.controller().waitForRequests(1));
  ASSERT_TRUE(configSlot().busy());
  // Held weakly so that the test itself does not keep the request alive. That lets the check below
  // show that the agent has let go of it.
  const std::weak_ptr<http::Request> stalled = configSlot().request();

  agent.updateConfig();  // cancels; the abort re-sends
  // The first outcome is the abort. Delivering it is what sends the replacement, so right
  // afterwards the old request is gone while the slot is busy again.
  deliverUpTo(1);
  ASSERT_EQ(http::ResponseStatus::ABORTED, responses.outcomes().at(0).status);
  EXPECT_TRUE(stalled.expired());
  EXPECT_TRUE(configSlot().busy());

  deliverUpTo(2);
  EXPECT_EQ(http::ResponseStatus::SUCCESS, responses.outcomes().at(1).status);
  EXPECT_EQ(42, agent.appAgentState()->nodeIdentity().componentNodeId);
  EXPECT_EQ(1, delegate.core.initialized);
  // The slot has to be free and empty after a success, or the next updateConfig() would treat the
  // finished poll as one still pending.
  EXPECT_FALSE(configSlot().busy());
  EXPECT_EQ(nullptr, configSlot().request());

  // Both polls went out as first registrations; the replacement was built
  // afresh from the same state.
  const auto requests = stand.controller().requests();
  EXPECT_EQ((std::vector<std::string>{kFirstConfigPath, kFirstConfigPath}), paths(requests));
  for (const auto& request : requests) {
    const auto body = parsed<pb::AgentConfigRequest>(request);
    EXPECT_TRUE(body.initialregistrationattempt());
    EXPECT_FALSE(body.has_nodeid());
  }
  // Two polls went out, but the "Scheduling" line appears once: the second updateConfig() logs the
  // abort instead, and the re-send has a line of its own.
  EXPECT_EQ((std::vector<std::string>{"Scheduling new config update request",
                                      "Previous pending config request has been aborted",
                                      "Queuing new Agent config request after abort", "Initial config update completed"}),
            agentLines({"Scheduling new config update request", "Previous pending config request has been aborted",
                        "Queuing new Agent config request after abort", "Initial config update completed"}));
  // The cancelled exchange counts as no transport failure.
  EXPECT_EQ(0u, agent.appAgentState()->appControllerSession().consecutiveFailures);
}

TEST_F(AppAgentDrillsLoopbackTest, AReRegistrationOrderRegistersAgainBeforeAnyUpload) {
  pb::AgentConfigResponse reRegister = registration(8, 43);  // a full answer: only the order counts
  reRegister.set_reregisterappagent(true);
  // The two answers are used in turn. The second is for the new state, which has no machine id yet
  // and therefore registers at instance 0 again.
  stand.controller().script("POST", kFirstConfigPath, {reply(registration(7, 42)), reply(registration(9, 77))});
  stand.controller().script("POST", kConfigPath7, reply(reRegister));
  // Held so that the old node's upload is still unanswered when its state is thrown away.
  stand.controller().script("POST", kSnapshotPath7, heldReply(snapshotAnswer()));
  pb::Objects::RegistrationResponse registered;
  registered.set_issuccess(true);
  stand.controller().script("POST", kRegistrationPath9, reply(registered));
  stand.controller().script("POST", kSnapshotPath9, reply(snapshotAnswer()));
  pb::EventDataResponse eventsAnswer;
  eventsAnswer.set_issuccess(true);
  eventsAnswer.set_controllertimestamp(0);
  stand.controller().script("POST", kEventsPath9, reply(eventsAnswer));

  registerNode();
  const std::weak_ptr<AppAgentState> oldState = agent.appAgentState();
  // An upload of the old node is still on the wire when the order comes.
  queueProcessSnapshot(1);
  agent.processAndSendSnapshots();
  // The count includes the registration, so the second request is the snapshot upload. It has to
  // be on the wire before the reset, as it is matched against its place in the path list below.
  ASSERT_TRUE(stand.controller().waitForRequests(2));

  agent.updateConfig();
  // Outcome 2 is the answer to the poll, although the snapshot upload was sent earlier, because
  // that one is held.
  deliverUpTo(2);
  EXPECT_EQ(1, delegate.core.resets);
  EXPECT_TRUE(oldState.expired());
  const auto state = agent.appAgentState();
  EXPECT_FALSE(state->initialConfigUpdateReceived());
  // The order's answer carried ids 8 and 43. Neither is taken over: the new state is back at the
  // values of a node that has never registered.
  EXPECT_EQ(-1, state->nodeIdentity().componentNodeId);
  EXPECT_EQ("0", state->controllerSession().machineId);

  // Meanwhile: data is queued, and the uploads wait for the registration.
  queueProcessSnapshot(2);
  agent.addEvent("INFO", "AGENT_EVENT", "queued while registering", {});
  // None of these three calls sends a request. Each is turned back for lack of an initial
  // configuration and logs its own line, and the queued snapshot and event stay where they are.
  agent.processAndSendSnapshots();
  agent.registerObjects();
  agent.sendEvents();
  // The old node's upload is answered now; the answer finds no request.
  stand.controller().releaseHeld();
  // Outcome 3 belongs to the old node's upload. Its request went away with the old state, so the
  // answer is dropped and does not touch the new one.
  deliverUpTo(3);
  EXPECT_TRUE(transportLogger.has(kChannelAgent, LogLevel::DEBUG,
                                  "Dropping response (status 0, http status 200) of a request that no longer exists"));

  agent.updateConfig();
  deliverUpTo(4);
  ASSERT_TRUE(state->initialConfigUpdateReceived());
  EXPECT_EQ(77, state->nodeIdentity().componentNodeId);
  agent.registerObjects();
  deliverUpTo(5);
  agent.processAndSendSnapshots();
  deliverUpTo(6);
  agent.sendEvents();
  deliverUpTo(7);

  const auto requests = stand.controller().requests();
  ASSERT_EQ((std::vector<std::string>{kFirstConfigPath, kSnapshotPath7, kConfigPath7, kFirstConfigPath,
                                      kRegistrationPath9, kSnapshotPath9, kEventsPath9}),
            paths(requests));
  // Request 3 is the second registration. It carries neither a node id nor an account key,
  // although the first registration had handed out both.
  const auto again = parsed<pb::AgentConfigRequest>(requests[3]);
  EXPECT_TRUE(again.initialregistrationattempt());
  EXPECT_FALSE(again.has_nodeid());
  EXPECT_FALSE(again.has_accountkey());
  EXPECT_EQ(77, parsed<pb::Objects::RegistrationRequest>(requests[4]).nodeid());
  const auto snapshots = parsed<pb::SnapshotDataRequest>(requests[5]);
  EXPECT_EQ(77, snapshots.nodeid());
  // One snapshot, marked 2. The one marked 1 left with the old node's upload and is not sent a
  // second time.
  ASSERT_EQ(1, snapshots.psds_size());
  EXPECT_EQ(2, snapshots.psds(0).processsnapshotdatasummary().timetakeninmillisecs());
  const auto events = parsed<pb::EventDataRequest>(requests[6]);
  EXPECT_EQ(77, events.nodeid());
  EXPECT_EQ("account-9", events.accountkey());
  // The old node's events were never sent: the new node reports them first.
  ASSERT_EQ(2, events.events().agentedlist_size());
  EXPECT_EQ("Agent was re-started, Node: node-1, Tier: checkout", events.events().agentedlist(0).summary());
  EXPECT_EQ("queued while registering", events.events().agentedlist(1).summary());

  const std::vector<std::string> order = {"Initial config update completed",
                                          "Scheduling new snapshot data request",
                                          "Agent state reset",
                                          "Attempting to send snapshots without an initial config update",
                                          "Attempting to register objects without an initial config update",
                                          "Attempting to report events without an initial config update",
                                          "Scheduling new object registration request"};
  // The completion and the snapshot lines each appear twice, once per node. The three refusals
  // fall between the reset and the second completion, in the order of the calls.
  EXPECT_EQ((std::vector<std::string>{order[0], order[1], order[2], order[3], order[4], order[5], order[0],
                                      order[6], order[1]}),
            agentLines(order));
  EXPECT_EQ(2, delegate.core.initialized);
}

// The filters given before the first answer hold for the node a
// re-registration makes: its registration carries no secret of the environment,
// and what later requests carry in their URL, parameters, cookies, headers
// and error messages is masked as before.
TEST_F(AppAgentDrillsLoopbackTest, SensitiveDataFiltersHoldAfterAReRegistration) {
  ::setenv("ZENT_TEST_SECRET_TOKEN", "env-secret-value", 1);
  // Carries nothing but the order, unlike the full answer in the drill before. Both forms lead to
  // a reset.
  pb::AgentConfigResponse reRegister = quietAnswer();
  reRegister.set_reregisterappagent(true);
  stand.controller().script("POST", kFirstConfigPath, {reply(registration(7, 42)), reply(registration(9, 77))});
  stand.controller().script("POST", kConfigPath7, reply(reRegister));
  // Set before the first poll, because that registration already has to leave the variable out.
  // The filters are given once, to the agent, and are not repeated after the reset.
  agent.setSensitiveDataFilters(R"({
    "dataFilters": [{"appliesTo": "env-vars", "matchPattern": "ZENT_TEST_SECRET"},
                    {"appliesTo": "http-params", "matchPattern": "password"},
                    {"appliesTo": "http-cookies", "matchPattern": "session"},
                    {"appliesTo": "http-headers", "matchPattern": "authorization"}],
    "urlFilters": [{"delimiter": "/", "segment": "1", "matchPattern": ".*", "paramPattern": "token"}],
    "messageFilters": [{"messageType": "throwable", "matchPattern": "secret", "redactionRegex": "secret=\\S+"}]})");
  registerNode();
  agent.updateConfig();
  deliverUpTo(2);
  ASSERT_EQ(1, delegate.core.resets);
  agent.updateConfig();
  deliverUpTo(3);
  ::unsetenv("ZENT_TEST_SECRET_TOKEN");
  ASSERT_TRUE(agent.appAgentState()->initialConfigUpdateReceived());

  const auto requests = stand.controller().requests();
  ASSERT_EQ((std::vector<std::string>{kFirstConfigPath, kConfigPath7, kFirstConfigPath}), paths(requests));
  // Requests 0 and 2 are the registrations, before and after the reset. Request 1 is the poll that
  // brought the order, and it is not examined.
  for (const std::size_t registrationRequest : {0u, 2u}) {
    const std::string& body = requests[registrationRequest].body;
    EXPECT_EQ(std::string::npos, body.find("env-secret-value")) << registrationRequest;
  }
  // Taken after the reset, so these are the filters of the new state.
  const DataFilterSet& filters = agent.appAgentState()->dataFilters();
  EXPECT_EQ("****", filters.filterParam("password", "hunter2"));
  EXPECT_EQ("****", filters.filterCookie("session", "c00kie"));
  // The pattern is written in lower case and the header name is not, so this also shows that case
  // does not matter for the match.
  EXPECT_EQ("****", filters.filterHeader("Authorization", "Bearer b3arer"));
  // Only the part matching the redaction expression is replaced: "secret=m3ssage" becomes the mask
  // and "failed: " stays.
  EXPECT_EQ("failed: ****", filters.filterThrowable("failed: secret=m3ssage"));
  EXPECT_EQ(std::string::npos, filters.filterUrl("/orders/7?token=t0ken&id=7").find("t0ken"));
}

// How the controller switches the agent off and on again.
struct EnablementCase {
  const char* name;
  pb::AgentConfigResponse disabling;
  pb::AgentConfigResponse enabling;
  int disabledCallbacks;  // over two disabling answers
};

// Googletest finds this overload through the type's namespace. Without it, a failing case would be
// shown as the raw bytes of the struct instead of its name.
void PrintTo(const EnablementCase& c, std::ostream* os) { *os << c.name; }

// The flag is set in both directions. Switching on again takes an explicit false, since an answer
// without the field says nothing about the switch.
pb::AgentConfigResponse stopReporter(bool stop) {
  pb::AgentConfigResponse a = quietAnswer();
  a.set_stopreporter(stop);
  return a;
}

pb::AgentConfigResponse disableAgentProperty(const std::string& value) {
  pb::AgentConfigResponse a = quietAnswer();
  auto* pair = a.mutable_nodeproperties()->add_namevaluepairs();
  pair->set_name("disable-agent");
  pair->set_value(value);
  return a;
}

// The base fixture is a plain Test, so the parameter comes in through WithParamInterface and both
// kinds of drill can share the helpers.
class AppAgentEnablementDrillTest : public AppAgentDrillsLoopbackTest,
                                    public ::testing::WithParamInterface<EnablementCase> {};

TEST_P(AppAgentEnablementDrillTest, UploadsStopAtTheirGatesWhilePollingGoesOn) {
  const EnablementCase& c = GetParam();
  stand.controller().script("POST", kFirstConfigPath, reply(registration(7, 42)));
  // Used in turn by the three polls after the registration: two that disable and one that enables.
  // The repeated disabling answer is what tells the two cases apart.
  stand.controller().script("POST", kConfigPath7, {reply(c.disabling), reply(c.disabling), reply(c.enabling)});
  stand.controller().script("POST", kSnapshotPath7, reply(snapshotAnswer()));
  pb::Objects::RegistrationResponse registered;
  registered.set_issuccess(true);
  stand.controller().script("POST", kRegistrationPath7, reply(registered));

  registerNode();
  agent.updateConfig();
  deliverUpTo(2);
  // Disabling clears the same flag that an agent without its first configuration lacks. That is
  // why the uploads below are refused with the "without an initial config update" lines.
  EXPECT_FALSE(agent.appAgentState()->initialConfigUpdateReceived());

  // Queuing still works while the agent is disabled. The marker 3 is looked for again in the
  // upload made after the agent is back.
  queueProcessSnapshot(3);
  agent.registerObjects();
  agent.processAndSendSnapshots();
  agent.sendAnalyticsData();
  agent.processAndSendTopSummaryStats();
  agent.uploadLogfiles();
  agent.updateConfig();  // polling goes on
  // Outcome 3 is this poll's answer. The five uploads above sent nothing, so they add no outcome
  // to the count.
  deliverUpTo(3);
  EXPECT_FALSE(agent.appAgentState()->initialConfigUpdateReceived());

  agent.updateConfig();
  deliverUpTo(4);
  EXPECT_TRUE(agent.appAgentState()->initialConfigUpdateReceived());
  // Snapshots go before the object registration here, the reverse of the refused calls above. The
  // path list and the last two log lines follow this order.
  agent.processAndSendSnapshots();
  deliverUpTo(5);
  agent.registerObjects();
  deliverUpTo(6);

  const auto requests = stand.controller().requests();
  ASSERT_EQ((std::vector<std::string>{kFirstConfigPath, kConfigPath7, kConfigPath7, kConfigPath7, kSnapshotPath7,
                                      kRegistrationPath7}),
            paths(requests));
  // The snapshot queued while disabled is sent once the agent is back.
  const auto snapshots = parsed<pb::SnapshotDataRequest>(requests[4]);
  ASSERT_EQ(1, snapshots.psds_size());
  EXPECT_EQ(3, snapshots.psds(0).processsnapshotdatasummary().timetakeninmillisecs());

  const std::vector<std::string> texts = {"Agent Disabled",
                                          "Attempting to register objects without an initial config update",
                                          "Attempting to send snapshots without an initial config update",
                                          "Attempting to send analytics data without an initial config update",
                                          "Attempting to send top summary stats without an initial config update",
                                          "Attempting to upload log files without an initial config update",
                                          "Agent Enabled",
                                          "Scheduling new snapshot data request",
                                          "Scheduling new object registration request"};
  // The first six texts are the first "Agent Disabled" and the five refusals, in the order of the
  // calls above.
  std::vector<std::string> expected(texts.begin(), texts.begin() + 6);
  // The second disabling answer arrives after the refusals and before the agent is enabled, so its
  // line belongs exactly here. That makes 10 lines for the property and 9 for the switch.
  if (c.disabledCallbacks == 2) expected.push_back("Agent Disabled");
  expected.insert(expected.end(), texts.begin() + 6, texts.end());
  EXPECT_EQ(expected, agentLines(texts));
  // One registration, two disabling polls and one enabling poll. Being disabled holds back none of
  // them.
  EXPECT_EQ(4u, agent.capturingLogger().count("Scheduling new config update request"));
  EXPECT_FALSE(agent.capturingLogger().contains("Ignoring initial config message"));
  EXPECT_EQ(c.disabledCallbacks, delegate.core.disabled);
  // Counted once for the registration and once more when the agent is enabled again, without a new
  // registration in between.
  EXPECT_EQ(2, delegate.core.initialized);
}

// The generator at the end turns each case's name into part of the test name, so the names have to
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Switches, AppAgentEnablementDrillTest,
    ::testing::Values(
        // The switch acts on a change only: the repeated answer is silent.
        EnablementCase{"StopReporter", stopReporter(true), stopReporter(false), 1},
        // The property acts on every answer that carries it.
        EnablementCase{"DisableAgentProperty", disableAgentProperty("true"), disableAgentProperty("false"), 2}),
    [](const ::testing::TestParamInfo<EnablementCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent
}  // namespace zent
