// The metric registration, metric data and event data requests, built by the
// agent's uploads and sent through the scripted transport: their bodies as
// the controller would parse them, and what their answers change.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "Metrics.pb.h"
#include "agent/event_registry.h"
#include "agent/http/event_data_request.h"
#include "agent/http/metric_data_request.h"
#include "agent/http/metric_registration_request.h"
#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"
#include "support/capturing_logger.h"
#include "support/recording_agent_delegate.h"
#include "support/scripted_http_delegate.h"
#include "support/test_agent.h"

namespace zent {
namespace agent {
namespace http {
namespace {

using testing::CapturingLogger;
using testing::RecordingAgentDelegate;
using testing::ScriptedHttpDelegate;
using testing::TestAgent;
namespace pb = zentrovalis::pb::Agent;

constexpr const char* kMetricName = "Custom Metrics|Queue depth";
constexpr const char* kAccountKey = "key-123";
constexpr std::int64_t kNow = 1700000123456;

// The metric entry with its id is there even when success is false, so a refused answer shows that
// the flag, not the presence of an id, decides whether the metric counts as registered.
std::string registrationAnswer(bool success, const std::string& message = std::string()) {
  pb::MetricRegistrationResponse response;
  auto* entry = response.add_registeredmetrics();
  entry->set_name(kMetricName);
  entry->set_id(900);
  response.set_issuccess(success);
  if (!message.empty()) response.set_statusmessage(message);
  return response.SerializeAsString();
}

// timestamp 0: the field is left out.
std::string metricDataAnswer(std::int64_t controllerTimestamp) {
  pb::MetricDataResponse response;
  if (controllerTimestamp != 0) response.set_controllertimestamp(controllerTimestamp);
  response.set_issuccess(true);
  // The partial form writes the message even if a required field is unset, so the answer without a
  // timestamp can still be built.
  return response.SerializePartialAsString();
}

std::string eventAnswer(std::int64_t controllerTimestamp, bool success, const std::string& message = std::string()) {
  pb::EventDataResponse response;
  if (controllerTimestamp != 0) response.set_controllertimestamp(controllerTimestamp);
  response.set_issuccess(success);
  if (!message.empty()) response.set_statusmessage(message);
  return response.SerializeAsString();
}

// A registered agent: node 42 on machine 7, its initial configuration received.
class UploadRequestsTest : public ::testing::Test {
 protected:
  UploadRequestsTest() {
    state().nodeIdentity().componentNodeId = 42;
    session().machineId = "7";
    session().accountKey = kAccountKey;
    state().setNow(kNow);
    state().setInitialConfigUpdateReceived(true);
    log().clear();
  }

  CapturingLogger& log() { return agent.capturingLogger(); }
  testing::TestAgentState& state() { return agent.testState(); }
  AgentControllerSession& session() { return state().controllerSession(); }
  metrics::MetricRegistry& registry() { return state().metricRegistry(); }

  // A custom metric the controller knows as 900.
  metrics::MetricHandle registeredMetric() {
    const metrics::MetricHandle handle = agent.createMetric(kMetricName, 0, 2, 1, 0);
    pb::MetricRegistrationResponse response;
    // The answer goes straight to the registry and no request is sent, so a test using this starts
    // with an empty exchange list.
    response.ParseFromString(registrationAnswer(true));
    registry().processRegistrationResponse(response);
    return handle;
  }

  // Order matters here: http is given transportLogger, and agent is given delegate and http, so
  // each must exist before its user and outlive it.
  CapturingLogger transportLogger;
  ScriptedHttpDelegate http{transportLogger};
  RecordingAgentDelegate delegate;
  TestAgent agent{&delegate, http};
};

// Runs the three uploads one after the other, so that exchanges 0, 1 and 2 are the registration,
// the metric data and the events; the table further down relies on that order.
TEST_F(UploadRequestsTest, BodiesParsedBackFromTheWire) {
  agent.createMetric(kMetricName, 2, 1, 0, 1);
  agent.registerMetrics();
  ASSERT_EQ(http.sentCount(), 1u);
  pb::MetricRegistrationRequest registration;
  ASSERT_TRUE(registration.ParseFromString(http.exchange(0).body));
  EXPECT_EQ(registration.accountkey(), kAccountKey);
  ASSERT_EQ(registration.metricstoregister_size(), 1);
  EXPECT_EQ(registration.metricstoregister(0).name(), kMetricName);
  EXPECT_FALSE(registration.has_accountname());
  ASSERT_TRUE(http.complete(0, ResponseStatus::SUCCESS, 200, registrationAnswer(true)));
  EXPECT_EQ(registry().registeredCount(), 1u);

  agent.rollupAndSendMetrics();
  ASSERT_EQ(http.sentCount(), 2u);
  pb::MetricDataRequest data;
  ASSERT_TRUE(data.ParseFromString(http.exchange(1).body));
  EXPECT_EQ(data.nodeid(), 42);
  // kNow is 23456 ms into the minute that starts at 1700000100000; the stamp is the start of the
  // minute before, 1700000040000.
  EXPECT_EQ(data.skewadjustedtimestamp(), 1700000040000);
  EXPECT_EQ(data.accountkey(), kAccountKey);

  agent.addEvent("ERROR", "AGENT_EVENT", "disk full", {{"path", "/var"}});
  // The metric data request is still unanswered, but events have a slot of their own and go out
  // regardless.
  agent.sendEvents();
  ASSERT_EQ(http.sentCount(), 3u);
  pb::EventDataRequest events;
  ASSERT_TRUE(events.ParseFromString(http.exchange(2).body));
  EXPECT_EQ(events.nodeid(), 42);
  EXPECT_EQ(events.accountkey(), kAccountKey);
  ASSERT_TRUE(events.has_events());
  ASSERT_EQ(events.events().agentedlist_size(), 1);
  EXPECT_EQ(events.events().agentedlist(0).summary(), "disk full");
  EXPECT_EQ(events.events().agentedlist(0).notificationseverity(), "ERROR");
  EXPECT_FALSE(events.has_skewadjustedtimestamp());

  struct Expected {
    std::string name, method, path, traceHead;
  };
  // Registration is addressed by the node id 42, the two data uploads by the machine id 7.
  const Expected expected[] = {
      {"Metric registration", "PUT", "/controller/rest/v1/appagent/42/metrics", "Metric registration request:\n{"},
      {"Metric data", "POST", "/controller/instance/7/metrics_PB_2", "Metric data request:\n{"},
      {"Event data", "POST", "/controller/instance/7/events_PB_2", "Event data request:\n{"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& sent = http.exchange(i);
    EXPECT_EQ(sent.name, expected[i].name);
    EXPECT_EQ(sent.method, expected[i].method);
    EXPECT_EQ(sent.path, expected[i].path);
    EXPECT_EQ(sent.contentType, "application/x-protobuf");
    EXPECT_EQ(sent.destination, RequestDestination::CONTROLLER);
    // The TRACE rendering shows the body with the account key masked.
    bool traced = false;
    // Looks for a line on the protobuf channel at TRACE that begins with the request's heading.
    // The flag is needed because without a matching line the masking check would not run at all.
    for (const auto& line : log().lines()) {
      if (line.channel == kChannelProtobuf && line.level == LogLevel::TRACE &&
          line.text.compare(0, expected[i].traceHead.size(), expected[i].traceHead) == 0) {
        traced = true;
        EXPECT_NE(line.text.find("accountKey: \"****\""), std::string::npos) << line.text;
      }
    }
    EXPECT_TRUE(traced);
  }
  // Stricter than the check per line: the real key must not appear in a captured line of any
  // channel or level.
  EXPECT_FALSE(log().contains(kAccountKey));
}

TEST_F(UploadRequestsTest, MetricDataCarriesTheRegisteredValues) {
  const metrics::MetricHandle handle = registeredMetric();
  agent.reportMetric(handle, 5);
  agent.reportMetric(handle, 9);
  agent.rollupAndSendMetrics();
  ASSERT_EQ(http.sentCount(), 1u);
  pb::MetricDataRequest data;
  ASSERT_TRUE(data.ParseFromString(http.last().body));
  ASSERT_EQ(data.data_size(), 1);
  // The id 900 is the one the registration answer assigned; the values are 5 + 9 = 14 over two
  // reports.
  EXPECT_EQ(data.data(0).metricid(), 900);
  EXPECT_EQ(data.data(0).sum(), 14);
  EXPECT_EQ(data.data(0).count(), 2);
}

// The stamp is the start of the minute before the skew-adjusted time's minute.
TEST_F(UploadRequestsTest, TimestampIsThePreviousWholeMinute) {
  struct Case {
    std::int64_t now, skew, expected;
  };
  // Both time and skew go into the sum before it is rounded. 1700000000000 + 123456 is
  // 1700000123456, whose minute starts at 1700000100000, so the stamp is 1700000040000.
  // 1700000100000 - 60000 lands exactly on 1700000040000 and goes back a whole minute to
  // 1699999980000.
  const Case cases[] = {
      {1700000123456, 0, 1700000040000},
      {1700000040000, 0, 1699999980000},  // on a minute: back one whole minute
      {1700000040001, 0, 1699999980000},
      {1700000099999, 0, 1699999980000},
      {1700000000000, 123456, 1700000040000},
      {1700000100000, -60000, 1699999980000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now + c.skew);
    EXPECT_EQ(MetricDataRequest::previousMinuteStart(c.now + c.skew), c.expected);
    state().setNow(c.now);
    session().timeSkew = c.skew;
    agent.rollupAndSendMetrics();
    pb::MetricDataRequest data;
    ASSERT_TRUE(data.ParseFromString(http.last().body));
    EXPECT_EQ(data.skewadjustedtimestamp(), c.expected);
    // The request gets no answer, so its slot is freed by hand before the next pass.
    session().metricDataSlot.release();
  }
}

// What each answer changes, and that the slot is free for the next upload.
TEST_F(UploadRequestsTest, Answers) {
  enum Upload { REGISTRATION, METRIC_DATA, EVENTS };
  struct Case {
    const char* label;
    Upload upload;
    ResponseStatus status;
    std::int32_t httpStatus;
    std::string body;
    std::string line;  // on channel "agent" at WARN; empty: none
    std::int64_t skewAfter;
    std::size_t waitingAfter;  // metrics waiting for registration, or events kept
  };
  const std::int64_t ahead = kNow + 5000;
  // Each answer that changes the skew comes from a controller 5000 ms ahead. Refused events leave
  // the skew at 0 although their answer carries that timestamp. A missing timestamp turns a metric
  // data answer into an error even with status 200, while an event answer without one is still
  // accepted. Failed registrations and failed event uploads leave 1 waiting, so nothing is lost.
  const Case cases[] = {
      {"registration accepted", REGISTRATION, ResponseStatus::SUCCESS, 200, registrationAnswer(true), "", 0, 0},
      {"registration refused", REGISTRATION, ResponseStatus::SUCCESS, 200, registrationAnswer(false, "no"),
       "Metric registration request failed {no}", 0, 1},
      {"registration error", REGISTRATION, ResponseStatus::SUCCESS, 500, "",
       "Metric registration request error {http status 500}", 0, 1},
      {"metric data accepted", METRIC_DATA, ResponseStatus::SUCCESS, 200, metricDataAnswer(ahead), "", 5000, 0},
      {"metric data without timestamp", METRIC_DATA, ResponseStatus::SUCCESS, 200, metricDataAnswer(0),
       "Metric data request error {http status 200}", 0, 0},
      {"events accepted", EVENTS, ResponseStatus::SUCCESS, 200, eventAnswer(ahead, true), "", 5000, 0},
      {"events accepted without timestamp", EVENTS, ResponseStatus::SUCCESS, 200, eventAnswer(0, true), "", 0, 0},
      {"events refused", EVENTS, ResponseStatus::SUCCESS, 200, eventAnswer(ahead, false, "quota exceeded"),
       "Event data request failed {quota exceeded}", 0, 1},
      {"events transport error", EVENTS, ResponseStatus::ERROR, 0, "", "Event data request error {http status 0}", 0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh agent and transport for each case, hiding the fixture's own, so that no skew, slot
    // or queue carries over.
    CapturingLogger transportLogger;
    ScriptedHttpDelegate http(transportLogger);
    RecordingAgentDelegate host;
    TestAgent agent(&host, http);
    auto& state = agent.testState();
    auto& session = state.controllerSession();
    state.setNow(kNow);
    state.setInitialConfigUpdateReceived(true);
    // The method to run and the slot to watch are both picked from c.upload; the two choices have
    // to agree, or the slot checks below would look at an idle slot.
    void (Agent::*run)() = c.upload == REGISTRATION  ? &Agent::registerMetrics
                           : c.upload == METRIC_DATA ? &Agent::rollupAndSendMetrics
                                                     : &Agent::sendEvents;
    RequestSlot& slot = c.upload == REGISTRATION  ? session.metricRegistrationSlot
                        : c.upload == METRIC_DATA ? session.metricDataSlot
                                                  : session.eventDataSlot;
    // Both are prepared in each case: the registration finds one metric waiting and the event
    // upload one event, which is the 1 in waitingAfter when an answer fails.
    agent.createMetric(kMetricName, 2, 1, 0, 1);
    agent.addEvent("WARN", "AGENT_EVENT", "first", {});
    (agent.*run)();
    ASSERT_EQ(http.sentCount(), 1u);
    agent.capturingLogger().clear();

    ASSERT_TRUE(http.complete(0, c.status, c.httpStatus, c.body));

    if (!c.line.empty()) EXPECT_TRUE(agent.capturingLogger().has(kChannelAgent, LogLevel::WARN, c.line));
    EXPECT_EQ(session.timeSkew, c.skewAfter);
    // A changed skew is reported exactly once, an unchanged one not at all.
    EXPECT_EQ(host.skews, c.skewAfter != 0 ? std::vector<std::int64_t>{c.skewAfter} : std::vector<std::int64_t>{});
    if (c.upload == REGISTRATION) EXPECT_EQ(state.metricRegistry().pendingCount(), c.waitingAfter);
    if (c.upload == EVENTS) EXPECT_EQ(state.eventRegistry().pendingEventCount(), c.waitingAfter);
    // Success, refusal and error alike must free the slot and let go of the request.
    EXPECT_FALSE(slot.busy());
    EXPECT_EQ(slot.request(), nullptr);

    // The next upload goes out, carrying what the answer left.
    agent.addEvent("WARN", "AGENT_EVENT", "second", {});
    (agent.*run)();
    // An accepted registration leaves no metric to register, so the second run sends nothing and
    // the count stays at 1; in the other cases it becomes 2.
    ASSERT_EQ(http.sentCount(), c.upload == REGISTRATION && c.waitingAfter == 0 ? 1u : 2u);
    if (c.upload == EVENTS) {
      pb::EventDataRequest next;
      ASSERT_TRUE(next.ParseFromString(http.last().body));
      // A refused upload keeps "first", so the next request has 1 + 1 = 2 events; after an
      // accepted one it has just "second".
      EXPECT_EQ(static_cast<std::size_t>(next.events().agentedlist_size()), c.waitingAfter + 1);
    }
  }
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
