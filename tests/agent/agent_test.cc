/*
 * Drives an Agent from both ends: the tests act as the host that creates metrics and events, and
 * as the controller, through an HTTP delegate that records requests and completes them on demand.
 * The usual path is to mark the initial configuration as received, create something to send, run
 * one of the three uploads, then look at the exchange, the request slot and the log. Table tests
 * mostly build a new agent and transport for each case, so that slots, failure counts and log
 * lines do not carry over. Log texts are compared word for word in most places, so rewording a
 * message in the agent fails tests here.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/agent_state.h"
#include "agent/agent_version.h"
#include "agent/event_registry.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "support/capturing_logger.h"
#include "support/recording_agent_delegate.h"
#include "support/scripted_http_delegate.h"
#include "support/test_agent.h"

namespace zent {
namespace agent {
namespace {

using http::ResponseStatus;
using testing::CapturingLogger;
using testing::RecordingAgentDelegate;
using testing::ScriptedHttpDelegate;
using testing::TestAgent;
namespace pb = zentrovalis::pb::Agent;

constexpr const char* kMetricName = "Custom Metrics|Queue depth";

// The caller picks the controller's time, so a test can put it far from the agent's clock and see
// whether the time skew moves.
std::string eventAnswer(std::int64_t controllerTimestamp, bool success) {
  pb::EventDataResponse response;
  response.set_controllertimestamp(controllerTimestamp);
  response.set_issuccess(success);
  return response.SerializeAsString();
}

// Success is fixed here; a test that wants a failed upload passes another ResponseStatus when it
// completes the exchange.
std::string metricDataAnswer(std::int64_t controllerTimestamp) {
  pb::MetricDataResponse response;
  response.set_controllertimestamp(controllerTimestamp);
  response.set_issuccess(true);
  return response.SerializeAsString();
}

// Answers for one metric. The id is tied to the metric by name, so the name must equal the one
// given to createMetric.
std::string registrationAnswer(const std::string& name, std::int64_t id) {
  pb::MetricRegistrationResponse response;
  auto* entry = response.add_registeredmetrics();
  entry->set_name(name);
  entry->set_id(id);
  response.set_issuccess(true);
  return response.SerializeAsString();
}

class AgentTest : public ::testing::Test {
 protected:
  // These helpers go through the agent on each call, so after resetAgentState they give the new
  // state. A reference taken from them before the reset must not be used after it.
  CapturingLogger& log() { return agent->capturingLogger(); }
  testing::TestAgentState& state() { return agent->testState(); }
  http::AgentControllerSession& session() { return state().controllerSession(); }

  // Declaration order matters: the transport refers to its logger, and the agent is built from the
  // delegate and the transport. Members are destroyed in reverse, so the agent goes first, while
  // what it was given still exists.
  CapturingLogger transportLogger;
  ScriptedHttpDelegate http{transportLogger};
  RecordingAgentDelegate delegate;
  std::unique_ptr<TestAgent> agent = std::make_unique<TestAgent>(&delegate, http);
};

// ---------------------------------------------------------------------------
// Construction and destruction

std::vector<CapturingLogger::Line> envLines(const CapturingLogger& logger) {
  // Lines keep the order in which they were logged, which lets callers check them by index.
  std::vector<CapturingLogger::Line> lines;
  for (const auto& line : logger.lines())
    if (line.channel == kChannelEnv) lines.push_back(line);
  return lines;
}

// Construction alone writes the three lines checked here; nothing else is called on the agent
// before they are read.
TEST(AgentConstructionTest, StartLinesAndVersionTexts) {
  struct Case {
    std::string version, sha, analyticsHost;
    bool ssl;
    std::string fullText, startLine, controllerLine, analyticsLine;
  };
  const Case cases[] = {
      {"4.5.23.0", "", "", false, "4.5.23.0 compatible with 4.4.1.0", "Starting Zentrovalis Agent 4.5.23.0 (id: )",
       "Controller: customer1@controller.test:8090, ssl: 0", "Analytics processor: :0, ssl: 0"},
      {"", "", "analytics.test", true, "0.0.0.0 compatible with 4.4.1.0", "Starting Zentrovalis Agent 0.0.0.0 (id: )",
       "Controller: customer1@controller.test:8090, ssl: 1", "Analytics processor: analytics.test:9090, ssl: 1"},
      {"4.5.23.0", "ab12cd", "", false, "4.5.23.0 compatible with 4.4.1.0 SHA ab12cd",
       "Starting Zentrovalis Agent 4.5.23.0 (id: ab12cd)", "Controller: customer1@controller.test:8090, ssl: 0",
       "Analytics processor: :0, ssl: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fullText);
    CapturingLogger transportLogger;
    ScriptedHttpDelegate http(transportLogger);
    // Both connection infos have to be filled in before the agent is built, because its
    // constructor logs them.
    http.mutableControllerInfo().ssl = c.ssl;
    http.mutableAnalyticsInfo().host = c.analyticsHost;
    http.mutableAnalyticsInfo().port = c.analyticsHost.empty() ? 0 : 9090;
    http.mutableAnalyticsInfo().ssl = c.ssl;
    TestAgent agent(nullptr, http, std::make_unique<CapturingLogger>(), c.version, c.sha);
    EXPECT_EQ(agent.version().fullText(), c.fullText);
    EXPECT_EQ(agent.version().version(), c.version.empty() ? "0.0.0.0" : c.version);
    EXPECT_EQ(agent.version().sha(), c.sha);
    const auto lines = envLines(agent.capturingLogger());
    // Fatal on purpose: the checks below index three elements.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, c.startLine);
    EXPECT_EQ(lines[1].text, c.controllerLine);
    EXPECT_EQ(lines[2].text, c.analyticsLine);
    for (const auto& line : lines) {
      EXPECT_EQ(line.channel, kChannelEnv);
      EXPECT_EQ(line.level, LogLevel::INFO);
    }
    // The account key never reaches the log.
    EXPECT_FALSE(agent.capturingLogger().contains("secret-key"));
  }
}

TEST(AgentConstructionTest, SurvivesALoggerThatThrowsOnItsFirstLine) {
  CapturingLogger transportLogger;
  ScriptedHttpDelegate http(transportLogger);
  auto logger = std::make_unique<CapturingLogger>();
  // Armed before the logger is handed over, since the first line is written while the agent is
  // being constructed.
  logger->throwOnLog("disk gone");
  TestAgent agent(nullptr, http, std::move(logger));
  // The exception stays inside the agent and its text goes to the logger's error list. It costs
  // one line, the "Starting" one: two of the usual three remain, and construction goes on to
  // create the state.
  EXPECT_EQ(agent.capturingLogger().errors(), std::vector<std::string>{"disk gone"});
  const auto lines = envLines(agent.capturingLogger());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Controller: customer1@controller.test:8090, ssl: 0");
  EXPECT_NE(agent.state(), nullptr);
}

// A logger that writes into a journal kept outside it, and notes its own end.
class JournalLogger : public CapturingLogger {
 public:
  explicit JournalLogger(std::vector<std::string>& journal) : journal_(&journal) {}
  ~JournalLogger() override { journal_->push_back("logger deleted"); }
  // Does not call the base class, so just the text is kept, without channel or level, and the
  // journal is the place to look for it.
  void log(const std::string& channel, LogLevel level, const std::string& message) override {
    journal_->push_back(message);
  }

 private:
  // Not owned. The destructor still writes through it, so the vector has to outlive the agent that
  // owns this logger.
  std::vector<std::string>* journal_;
};

TEST(AgentDestructionTest, StopsLineThenStateThenLogger) {
  CapturingLogger transportLogger;
  ScriptedHttpDelegate http(transportLogger);
  // Declared outside the inner block so that it can be read after the agent is gone.
  std::vector<std::string> journal;
  {
    TestAgent agent(nullptr, http, std::make_unique<JournalLogger>(journal));
    // A metric still waiting for registration: the registry says so on its way out.
    ASSERT_NE(agent.createMetric(kMetricName, 0, 2, 1, 0), 0u);
    // Drops the lines of construction and metric creation; what follows comes from destruction
    // alone. The order then proves that the state goes while the logger can still take its line.
    journal.clear();
  }
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0], "Stopping Zentrovalis Agent");
  EXPECT_EQ(journal[1], "Removing unregistered metric Average");
  EXPECT_EQ(journal[2], "logger deleted");
}

// ---------------------------------------------------------------------------
// Upload gates

enum Upload { REGISTRATION, METRIC_DATA, EVENTS };
// The values follow the order in which an upload checks its conditions. They serve as indexes into
// UploadKind::texts and are compared with < and >, so a new step must go in at its proper place.
enum Gate { BACKOFF, NO_CONFIG, PENDING, NOTHING, SEND };

// Describes one upload as data, so that a single test body can drive all three.
struct UploadKind {
  void (Agent::*run)();
  std::string requestName;
  // Takes the session as an argument because each case has an agent of its own; the lambdas below
  // capture nothing and so convert to this plain function pointer.
  http::RequestSlot& (*slot)(http::AgentControllerSession&);
  // The texts of steps 1 to 5, in order (empty: no such step).
  std::vector<std::string> texts;
};

const UploadKind& uploadKind(Upload upload) {
  // Static, so the reference returned stays valid after the call. Rows must stand in the order of
  // the Upload enum, which indexes them.
  static const UploadKind kinds[] = {
      {&Agent::registerMetrics,
       "Metric registration",
       [](http::AgentControllerSession& s) -> http::RequestSlot& { return s.metricRegistrationSlot; },
       {"Connection back off limitation in effect for metric registration",
        "Attempting to register metrics without an initial config update",
        "Skipping metric registration as a previous request is still pending",
        "Skipping metric registration as no new metrics were defined", "Scheduling new metric registration request"}},
      {&Agent::rollupAndSendMetrics,
       "Metric data",
       [](http::AgentControllerSession& s) -> http::RequestSlot& { return s.metricDataSlot; },
       {"Connection back off limitation in effect for metric data",
        "Attempting to rollup metrics without an initial config update",
        "Previous pending metric data request has been aborted", "", "Sending metric data to controller"}},
      {&Agent::sendEvents,
       "Event data",
       [](http::AgentControllerSession& s) -> http::RequestSlot& { return s.eventDataSlot; },
       {"Connection back off limitation in effect for event data",
        "Attempting to report events without an initial config update",
        "Skipping reporting events as a previous request is still pending",
        "Skipping reporting events since there are not any to report", "Sending event data to controller"}},
  };
  return kinds[upload];
}

// Each case stops at one step with every earlier step passed and, where it
// can be arranged, every later step's condition holding too, so that a wrong
// order shows up as the wrong line.
TEST_F(AgentTest, UploadGates) {
  struct Case {
    Upload upload;
    Gate stop;
    LogLevel level;
  };
  // Metric data has no NOTHING row: that upload goes out even without values, and its text for the
  // step is empty.
  const Case cases[] = {
      {REGISTRATION, BACKOFF, LogLevel::WARN},  {REGISTRATION, NO_CONFIG, LogLevel::WARN},
      {REGISTRATION, PENDING, LogLevel::INFO},  {REGISTRATION, NOTHING, LogLevel::DEBUG},
      {REGISTRATION, SEND, LogLevel::INFO},     {METRIC_DATA, BACKOFF, LogLevel::WARN},
      {METRIC_DATA, NO_CONFIG, LogLevel::WARN}, {METRIC_DATA, PENDING, LogLevel::DEBUG},
      {METRIC_DATA, SEND, LogLevel::DEBUG},     {EVENTS, BACKOFF, LogLevel::WARN},
      {EVENTS, NO_CONFIG, LogLevel::WARN},      {EVENTS, PENDING, LogLevel::DEBUG},
      {EVENTS, NOTHING, LogLevel::DEBUG},       {EVENTS, SEND, LogLevel::INFO},
  };
  for (const Case& c : cases) {
    const UploadKind& kind = uploadKind(c.upload);
    // Steps are counted from 1 in the trace but the enum starts at 0, so BACKOFF reads as step 1
    // and SEND as step 5.
    SCOPED_TRACE(kind.requestName + " stopping at step " + std::to_string(c.stop + 1));
    CapturingLogger transportLogger;
    // Hides the fixture's transport of the same name, so the counts below belong to this case
    // alone.
    ScriptedHttpDelegate http(transportLogger);
    TestAgent agent(&delegate, http);
    auto& state = agent.testState();
    auto& session = state.controllerSession();

    // Something to send, unless the case is about there being nothing. The
    // metric data upload sends even when no metric has a value.
    if (c.stop != NOTHING && c.upload == REGISTRATION) agent.createMetric(kMetricName, 0, 2, 1, 0);
    if (c.stop != NOTHING && c.upload == EVENTS) agent.addEvent("WARN", "AGENT_EVENT", "low disk", {});
    std::size_t sent = 0;
    // Covers BACKOFF, NO_CONFIG and PENDING. The first upload needs the configuration flag set to
    // get through; the flag gets its value for the case further down.
    if (c.stop <= PENDING) {
      // A request of this kind in flight; for the events this also empties
      // the window, so the nothing-to-send condition holds as well.
      state.setInitialConfigUpdateReceived(true);
      (agent.*kind.run)();
      ASSERT_EQ(http.sentCount(), 1u);
      sent = 1;
    }
    // Checks both sides of the limit: 5 consecutive failures hold the upload back, 4 let it pass
    // to the next step.
    session.consecutiveFailures = c.stop == BACKOFF ? 5 : 4;
    // False for BACKOFF as well as NO_CONFIG. In the BACKOFF case the missing configuration and
    // the pending request therefore hold too, and the back-off line must still be the one that
    // appears.
    state.setInitialConfigUpdateReceived(c.stop > NO_CONFIG);
    // Without this the sending line of the first upload would be counted against the later steps.
    agent.capturingLogger().clear();

    (agent.*kind.run)();

    // Looks at every step's text, not just the expected one: the stopping step must log at its
    // level and the others must stay silent. A pending metric data request thus logs the abort but
    // not yet the sending line.
    for (int step = BACKOFF; step <= SEND; ++step) {
      const std::string& text = kind.texts[step];
      // An empty text marks a step the upload does not have.
      if (text.empty()) continue;
      if (step == c.stop) {
        EXPECT_TRUE(agent.capturingLogger().has(kChannelAgent, c.level, text)) << text;
      } else {
        EXPECT_EQ(agent.capturingLogger().count(text), 0u) << text;
      }
    }
    const bool sends = c.stop == SEND;
    // For SEND this is 0 + 1; for PENDING it is 1 + 0, since cancelling alone sends no
    // replacement.
    ASSERT_EQ(http.sentCount(), sent + (sends ? 1 : 0));
    if (sends) {
      EXPECT_EQ(http.last().name, kind.requestName);
      EXPECT_TRUE(kind.slot(session).busy());
    }
    if (c.stop == PENDING) {
      // Metric data cancels the request in flight; the others leave it running.
      EXPECT_EQ(http.exchange(0).cancelCalls, c.upload == METRIC_DATA ? 1 : 0);
      // Asking for a cancel does not finish the exchange. The slot stays busy until the aborted
      // outcome is delivered.
      EXPECT_FALSE(http.exchange(0).completed);
      EXPECT_TRUE(kind.slot(session).busy());
    }
  }
}

// A transport that sends nothing returns no pending request: the slot keeps
// the request but is not busy, so the next upload of the kind goes out.
TEST_F(AgentTest, ASendWithoutPendingRequestDoesNotHoldBackTheNextUpload) {
  for (Upload upload : {REGISTRATION, METRIC_DATA, EVENTS}) {
    const UploadKind& kind = uploadKind(upload);
    SCOPED_TRACE(kind.requestName);
    CapturingLogger transportLogger;
    ScriptedHttpDelegate http(transportLogger);
    // The transport still records a refused request, which is why sentCount grows below although
    // nothing is pending.
    http.refuseSends(true);
    TestAgent agent(&delegate, http);
    agent.testState().setInitialConfigUpdateReceived(true);
    agent.createMetric(kMetricName, 0, 2, 1, 0);
    // The second round is the real check: if a slot that merely holds a request counted as busy,
    // registration and events would be skipped and metric data would try to abort.
    for (int round = 1; round <= 2; ++round) {
      // A new event each round, because an event upload empties the window and the second one
      // would otherwise have nothing to report.
      agent.addEvent("INFO", "AGENT_EVENT", "round " + std::to_string(round), {});
      (agent.*kind.run)();
      ASSERT_EQ(http.sentCount(), static_cast<std::size_t>(round));
      EXPECT_EQ(http.last().name, kind.requestName);
      EXPECT_FALSE(kind.slot(agent.testState().controllerSession()).busy());
      EXPECT_NE(kind.slot(agent.testState().controllerSession()).request(), nullptr);
    }
    EXPECT_EQ(agent.capturingLogger().count(kind.texts[PENDING]), 0u);
  }
}

TEST_F(AgentTest, NoStateMeansNoBackOffAndNoUpload) {
  // Supplies the two overrides with empty bodies, so nothing here ever gives the agent a state.
  struct BareAgent : Agent {
    using Agent::Agent;
    void updateConfig() override {}
    void resetAgentState() override {}
  };
  BareAgent bare(&delegate, http, std::make_unique<CapturingLogger>(), "1.0", "");
  // With no state both questions get false, and the calls after them must return quietly instead
  // of reaching for a session.
  EXPECT_FALSE(bare.isBackingOff());
  EXPECT_FALSE(bare.shouldSkipConfigRequest());
  bare.registerMetrics();
  bare.rollupAndSendMetrics();
  bare.sendEvents();
  bare.abortPendingRequests();
  bare.waitForPendingRequests();
  // The fixture's agent shares this transport, so zero covers both agents.
  EXPECT_EQ(http.sentCount(), 0u);

  // With a state the wrappers ask its back-off.
  session().consecutiveFailures = 5;
  EXPECT_TRUE(agent->isBackingOff());
  // Asking changes the next answer: in back-off the first call says to skip and the second lets a
  // request through. The two lines are not a repetition and cannot be swapped.
  EXPECT_TRUE(agent->shouldSkipConfigRequest());
  EXPECT_FALSE(agent->shouldSkipConfigRequest());
}

// ---------------------------------------------------------------------------
// Abort and re-send of metric data

TEST_F(AgentTest, MetricDataAbortSendsAFreshRequestWithTheValuesOfThatMoment) {
  // The aborted outcome can arrive inside the cancel call or later through a delivery. Both roads
  // must end in the same state; they differ in when the second request appears.
  for (bool cancelCompletesAtOnce : {false, true}) {
    SCOPED_TRACE(cancelCompletesAtOnce ? "host road" : "native road");
    CapturingLogger transportLogger;
    ScriptedHttpDelegate http(transportLogger);
    http.setCancelCompletesAtOnce(cancelCompletesAtOnce);
    TestAgent agent(&delegate, http);
    auto& state = agent.testState();
    state.setInitialConfigUpdateReceived(true);
    const MetricHandle handle = agent.createMetric(kMetricName, 2, 1, 0, 1);
    // The answer goes straight to the registry, so no registration request is sent and exchange 0
    // is the first metric data upload.
    state.metricRegistry().processRegistrationResponse([] {
      pb::MetricRegistrationResponse response;
      response.ParseFromString(registrationAnswer(kMetricName, 900));
      return response;
    }());

    agent.reportMetric(handle, 5);
    agent.rollupAndSendMetrics();
    ASSERT_EQ(http.sentCount(), 1u);
    // Weak, so that the test can see the request being released without keeping it alive itself.
    std::weak_ptr<http::Request> first = http.exchange(0).request;
    // Arrives while the first request is in flight. The resent body must hold 7: a sum of 5 would
    // mean the old body was sent again, and 12 that the first value was counted twice.
    agent.reportMetric(handle, 7);

    agent.rollupAndSendMetrics();
    EXPECT_EQ(http.exchange(0).cancelCalls, 1);
    if (!cancelCompletesAtOnce) {
      // Nothing new until the aborted outcome arrives.
      EXPECT_EQ(http.sentCount(), 1u);
      ASSERT_TRUE(http.deliverAborted(0));
    }
    ASSERT_EQ(http.sentCount(), 2u);
    EXPECT_TRUE(
        agent.capturingLogger().has(kChannelAgent, LogLevel::DEBUG, "Sending new Metric data request after abort"));
    EXPECT_TRUE(agent.capturingLogger().has(kChannelAgent, LogLevel::DEBUG,
                                            "Previous pending metric data request has been aborted"));
    // Nobody may keep the aborted request once its successor is in the slot.
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(http.exchange(0).pendingDeleted);
    auto& slot = state.controllerSession().metricDataSlot;
    EXPECT_TRUE(slot.busy());
    EXPECT_EQ(slot.request(), http.exchange(1).request.lock());

    pb::MetricDataRequest resent;
    ASSERT_TRUE(resent.ParseFromString(http.exchange(1).body));
    ASSERT_EQ(resent.data_size(), 1);
    EXPECT_EQ(resent.data(0).metricid(), 900);
    EXPECT_EQ(resent.data(0).sum(), 7);

    // The controller time is the agent's own adjusted time, so the answer brings no large skew.
    // Completion clears the slot fully, whereas a refused send leaves its request there.
    ASSERT_TRUE(http.complete(1, ResponseStatus::SUCCESS, 200, metricDataAnswer(state.skewAdjustedTime())));
    EXPECT_FALSE(slot.busy());
    EXPECT_EQ(slot.request(), nullptr);
  }
}

// ---------------------------------------------------------------------------
// State reset

TEST_F(AgentTest, ResetStateSwapsTheStateAndTellsTheHost) {
  // Expiry after the reset shows that the agent held the last reference to the old state. The
  // logger is not part of that state: the reset line lands in the same one.
  std::weak_ptr<AgentState> old = agent->state();
  agent->resetAgentState();
  EXPECT_TRUE(old.expired());
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::INFO, "Agent state reset"));
  EXPECT_EQ(delegate.resets, 1);
  // A fresh state waits for its first configuration answer.
  agent->createMetric(kMetricName, 0, 2, 1, 0);
  agent->registerMetrics();
  EXPECT_TRUE(
      log().has(kChannelAgent, LogLevel::WARN, "Attempting to register metrics without an initial config update"));
  EXPECT_EQ(http.sentCount(), 0u);
}

// A completion that reaches its request after the state was replaced (a
// delivery already holding the request) changes nothing; one that arrives
// after the request went with its state is dropped by the delivery.
TEST_F(AgentTest, CompletionAfterResetState) {
  // deliveryHoldsRequest decides whether the request outlives its state. The status then selects
  // which completion path has to notice that the state is gone.
  struct Case {
    Upload upload;
    ResponseStatus status;
    bool deliveryHoldsRequest;
  };
  const Case cases[] = {
      {REGISTRATION, ResponseStatus::SUCCESS, true}, {METRIC_DATA, ResponseStatus::SUCCESS, true},
      {METRIC_DATA, ResponseStatus::ABORTED, true},  {EVENTS, ResponseStatus::SUCCESS, true},
      {EVENTS, ResponseStatus::ERROR, true},         {METRIC_DATA, ResponseStatus::SUCCESS, false},
  };
  for (const Case& c : cases) {
    const UploadKind& kind = uploadKind(c.upload);
    SCOPED_TRACE(kind.requestName + " status " + std::to_string(static_cast<int>(c.status)));
    CapturingLogger transportLogger;
    ScriptedHttpDelegate http(transportLogger);
    // Hides nothing from the fixture but keeps the recorded skews to this case.
    RecordingAgentDelegate host;
    TestAgent agent(&host, http);
    agent.testState().setInitialConfigUpdateReceived(true);
    // Metric and event are both created whatever the upload, so each kind has something to send.
    agent.createMetric(kMetricName, 0, 2, 1, 0);
    agent.addEvent("ERROR", "AGENT_EVENT", "boom", {});
    (agent.*kind.run)();
    ASSERT_EQ(http.sentCount(), 1u);
    if (c.status == ResponseStatus::ABORTED) agent.rollupAndSendMetrics();  // cancels

    std::shared_ptr<http::Request> held;
    // Has to be locked before the reset, which releases the slot's reference; afterwards there
    // would be nothing left to lock.
    if (c.deliveryHoldsRequest) held = http.exchange(0).request.lock();
    agent.resetAgentState();
    // Taken after the reset, so the checks below look at the replacement state.
    auto& fresh = agent.testState();
    agent.capturingLogger().clear();
    transportLogger.clear();

    // One minute ahead, far enough that an answer wrongly applied to the new state would show as a
    // skew there and at the host.
    const std::int64_t farAhead = fresh.skewAdjustedTime() + 60000;
    std::string body;
    if (c.upload == REGISTRATION) body = registrationAnswer(kMetricName, 900);
    if (c.upload == METRIC_DATA) body = metricDataAnswer(farAhead);
    if (c.upload == EVENTS) body = eventAnswer(farAhead, true);
    ASSERT_TRUE(http.complete(0, c.status, c.status == ResponseStatus::ERROR ? 0 : 200, body));

    if (c.deliveryHoldsRequest) {
      EXPECT_TRUE(
          agent.capturingLogger().has(kChannelProtobuf, LogLevel::WARN, "Attempting to access invalid agent state"));
      // The warning must be the sole line: no resend after the abort and no failure message after
      // the error.
      EXPECT_EQ(agent.capturingLogger().lines().size(), 1u);
    } else {
      EXPECT_TRUE(transportLogger.has(kChannelAgent, LogLevel::DEBUG,
                                      "Dropping response (status 0, http status 200) of a request that no longer "
                                      "exists"));
    }
    // In the aborted case this proves that no fresh metric data request followed, as it would with
    // the state still in place.
    EXPECT_EQ(http.sentCount(), 1u);
    EXPECT_TRUE(host.skews.empty());
    auto& session = fresh.controllerSession();
    EXPECT_EQ(session.timeSkew, 0);
    // The ERROR case must not count as a failure of the new session, or it would start closer to
    // its back-off.
    EXPECT_EQ(session.consecutiveFailures, 0u);
    EXPECT_EQ(session.metricDataSlot.request(), nullptr);
    EXPECT_EQ(session.metricRegistrationSlot.request(), nullptr);
    EXPECT_EQ(session.eventDataSlot.request(), nullptr);
    EXPECT_EQ(fresh.metricRegistry().registeredCount(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Custom metrics

TEST_F(AgentTest, CreateMetricPassesAggregatorsZeroToFourAndRefusesPercentile) {
  for (std::int32_t aggregator = 0; aggregator <= 5; ++aggregator) {
    SCOPED_TRACE(aggregator);
    log().clear();
    // All rounds share one registry, so pending metrics pile up and each round compares with its
    // own starting count.
    const std::size_t pendingBefore = state().metricRegistry().pendingCount();
    const std::string name = "Custom Metrics|m" + std::to_string(aggregator);
    const MetricHandle handle = agent->addCustomMetric(name, aggregator, 1, 0, 1);
    // Type 5 is turned away before the registry sees it: the pending count stays and there is no
    // "Created metric" line.
    if (aggregator == 5) {
      EXPECT_EQ(handle, 0u);
      EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Unsupported aggregator type 5"));
      EXPECT_EQ(state().metricRegistry().pendingCount(), pendingBefore);
      EXPECT_EQ(log().lines().size(), 1u);
    } else {
      EXPECT_NE(handle, 0u);
      EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "Created metric " + name + " with id " + hexId(handle)));
      EXPECT_EQ(state().metricRegistry().pendingCount(), pendingBefore + 1);
    }
  }
  // A name the controller blacklisted is refused by the registry: the line
  // still follows, with the null handle.
  state().metricRegistry().processRegistrationResponse([] {
    pb::MetricRegistrationResponse response;
    response.add_invalidmetrics("Custom Metrics|bad");
    return response;
  }());
  EXPECT_EQ(agent->createMetric("Custom Metrics|bad", 0, 1, 0, 1), 0u);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "Created metric Custom Metrics|bad with id 0000000000000000"));
}

// Zero is the null handle. Each call that gets it logs its own warning, and the one for a report
// also names the value.
TEST_F(AgentTest, NullMetricHandlesAreRefusedAndOthersReachTheRegistry) {
  agent->removeMetric(0);
  agent->reportMetric(0, -42);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Attempting to remove null metric"));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Reporting -42 to invalid metric"));

  const MetricHandle handle = agent->createMetric(kMetricName, 2, 1, 0, 1);
  ASSERT_EQ(state().metricRegistry().pendingCount(), 1u);
  agent->reportMetric(handle, 3);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::TRACE, "Reporting metric value 3 to metric " + hexId(handle)));
  agent->removeMetric(handle);
  // The metric was never registered, so removing it takes it off the pending list.
  EXPECT_EQ(state().metricRegistry().pendingCount(), 0u);
}

// ---------------------------------------------------------------------------
// Agent events

TEST_F(AgentTest, AddEventChecksNamesExactly) {
  struct Case {
    std::string severity, type;
    std::map<std::string, std::string> details;
    bool stored;
  };
  // Severity and type must match in full: lower case, an empty name and even a trailing space, as
  // in "ERROR ", are refused. Details are given with "limit" first but are read back in key order,
  // "a" before "limit", because std::map sorts them.
  const Case cases[] = {
      {"ERROR", "AGENT_EVENT", {}, true},
      {"INFO", "AGENT_METRIC_REG_LIMIT_REACHED", {{"limit", "5000"}, {"a", "1"}}, true},
      {"info", "AGENT_EVENT", {}, false},
      {"WARN", "agent_event", {}, false},
      {"", "AGENT_EVENT", {}, false},
      {"WARN", "NO_SUCH_TYPE", {}, false},
      {"ERROR ", "AGENT_EVENT", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity + "/" + c.type);
    TestAgent agent(&delegate, http);
    agent.addEvent(c.severity, c.type, "summary text", c.details);
    auto& events = agent.testState().eventRegistry();
    // With an empty severity the text has two spaces in a row before "or type".
    const std::string warning = "Attempting to add event with an invalid severity " + c.severity + " or type " + c.type;
    if (!c.stored) {
      EXPECT_EQ(events.currentEventCount(), 0u);
      EXPECT_TRUE(agent.capturingLogger().has(kChannelAgent, LogLevel::WARN, warning));
      continue;
    }
    EXPECT_FALSE(agent.capturingLogger().contains("invalid severity"));
    ASSERT_EQ(events.currentEventCount(), 1u);
    agent.testState().setInitialConfigUpdateReceived(true);
    com::corvanthine::ee::dto::pb::ProtocolBufferAgentEventData data;
    events.fillEventData(data);
    ASSERT_EQ(data.agentedlist_size(), 1);
    const auto& event = data.agentedlist(0);
    EXPECT_EQ(event.notificationseverity(), c.severity);
    EXPECT_EQ(event.type(), c.type);
    EXPECT_EQ(event.summary(), "summary text");
    // An event without details leaves the field unset instead of sending an empty one.
    EXPECT_EQ(event.has_eventdetails(), !c.details.empty());
    if (!c.details.empty()) {
      ASSERT_EQ(event.eventdetails().entry_size(), 2);
      EXPECT_EQ(event.eventdetails().entry(0).key(), "a");
      EXPECT_EQ(event.eventdetails().entry(1).key(), "limit");
    }
  }
}

TEST_F(AgentTest, AddEventToAFullWindowDropsItsDetailsWithIt) {
  // Fills the window to its limit of 100, so the next event is the first to be dropped, and the
  // count must stay at 100.
  for (int i = 0; i < 100; ++i) agent->addEvent("INFO", "AGENT_EVENT", "e", {});
  agent->addEvent("INFO", "AGENT_EVENT", "one too many", {{"k", "v"}});
  EXPECT_EQ(state().eventRegistry().currentEventCount(), 100u);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Dropping event as the max number of events per time window has been reached (100)"));
}

// ---------------------------------------------------------------------------
// Time to the next minute, logging, names

TEST_F(AgentTest, InitialMetricDataRequestDelay) {
  // 2023-11-14 22:12:00.000 UTC is a whole minute.
  constexpr std::int64_t kMinute = 1699999920000;
  // The first reading is rounded up to a whole minute and the second is subtracted from it. For
  // readings 30000 and 30005 ms into a minute that gives 60000 - 30005 = 29995. A first reading
  // already on the minute stays, so the result can be below zero.
  struct Case {
    std::int64_t first, second, expected;
  };
  const Case cases[] = {
      {kMinute + 1, kMinute + 1, 59999},
      {kMinute + 59999, kMinute + 59999, 1},
      {kMinute, kMinute, 0},
      {kMinute, kMinute + 2, -2},  // the first reading is not moved; time went on
      {kMinute + 30000, kMinute + 30005, 29995},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // Holds exactly two readings, one for each time the method asks the clock. The clock refers to
    // this deque, so it is set again for every case.
    std::deque<std::int64_t> readings{c.first, c.second};
    agent->setWallClock([&readings] {
      const std::int64_t value = readings.front();
      readings.pop_front();
      return value;
    });
    EXPECT_EQ(agent->getInitialMetricDataRequestDelay(), c.expected);
    // Proves that the second reading was really taken and not replaced by the first.
    EXPECT_TRUE(readings.empty());
  }
}

class ConfigurableLogger : public CapturingLogger {
 public:
  void configure(const std::string& configuration) override { configurations.push_back(configuration); }
  std::vector<std::string> configurations;
};

TEST(AgentLoggingTest, HostLinesGoToTheirChannelsOnlyWhenEnabled) {
  CapturingLogger transportLogger;
  ScriptedHttpDelegate http(transportLogger);
  auto owned = std::make_unique<ConfigurableLogger>();
  // Moving the unique_ptr does not move the logger itself, so this reference stays good for as
  // long as the agent lives.
  ConfigurableLogger& logger = *owned;
  TestAgent agent(nullptr, http, std::move(owned));
  logger.clear();

  // Percent signs in a plain string are left alone, even "%1%" in the next call; only a LogFormat
  // fills in its arguments. Without a channel the line goes to the agent channel.
  agent.log(LogLevel::WARN, "from js 100%", kChannelNodeJs);
  agent.log(LogLevel::ERROR, "plain %1% text");
  agent.log(LogLevel::INFO, LogFormat("%1% of %2% done", 3, "four"));
  logger.setMinLevel(LogLevel::ERROR);
  agent.log(LogLevel::INFO, "hidden", kChannelNodeJs);
  agent.log(LogLevel::WARN, LogFormat("hidden %1%", 1));
  // Back to the lowest level, otherwise the DEBUG line about the new configuration would be hidden
  // too.
  logger.setMinLevel(LogLevel::TRACE);
  agent.setLogConfiguration("{\"logfiles\":[]}");

  const auto lines = logger.lines();
  // Three host lines and the configuration line; the two logged under the ERROR limit are missing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(logger.has(kChannelNodeJs, LogLevel::WARN, "from js 100%"));
  EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::ERROR, "plain %1% text"));
  EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::INFO, "3 of four done"));
  EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::DEBUG, "using new log configuration string: {\"logfiles\":[]}"));
  EXPECT_EQ(logger.configurations, std::vector<std::string>{"{\"logfiles\":[]}"});

  logger.throwOnLog("full");
  // A logger that throws does not disturb the caller: the line is lost and the reason is kept in
  // errors().
  agent.log(LogLevel::INFO, "lost");
  EXPECT_EQ(logger.errors(), std::vector<std::string>{"full"});
}

TEST(AgentNamesTest, OverflowTypeNames) {
  EXPECT_STREQ(Agent::overflowTypeName(0), "OVERFLOW_BT");
  EXPECT_STREQ(Agent::overflowTypeName(1), "SNAPSHOT_COUNTER");
  // Values on either side of the known range give an empty string, never a null pointer.
  EXPECT_STREQ(Agent::overflowTypeName(2), "");
  EXPECT_STREQ(Agent::overflowTypeName(-1), "");
}

}  // namespace
}  // namespace agent
}  // namespace zent
