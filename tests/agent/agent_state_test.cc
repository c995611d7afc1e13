/*
 * Checks the agent's shared state object by itself, with a capturing logger and a clock set by
 * hand in place of a running agent. The tests cover the values a new state starts with, how the
 * session's skew and failure count feed into the time and the backoff, and how overflow handlers
 * are run and destroyed. Small journaling subclasses record calls and deletions in one list, which
 * makes their relative order visible. The logger and the journal are declared before the state
 * that uses them, so they outlive it.
 */
#include "agent/agent_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "agent/event_registry.h"
#include "agent/http/agent_controller_session.h"
#include "agent/http/connection_backoff.h"
#include "agent/log.h"
#include "agent/metrics/metric_overflow_handler.h"
#include "agent/metrics/metric_registry.h"
#include "agent/metrics/overflow_handler.h"
#include "agent/node_identity.h"
#include "support/capturing_logger.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::TestAgentState;

// Writes what happens to it into a shared journal.
struct Journal {
  std::vector<std::string> entries;
};

// Session whose destruction can be observed. The override on the destructor compiles only while
// the base destructor is virtual, which deletion through a base pointer depends on.
class JournalingSession : public http::AgentControllerSession {
 public:
  explicit JournalingSession(Journal& journal) : journal_(&journal) {}
  ~JournalingSession() override { journal_->entries.push_back("session deleted"); }

 private:
  Journal* journal_;
};

// Handler that records its reports and its deletion. The name tells two instances apart in the
// shared journal.
class JournalingHandler : public OverflowHandler {
 public:
  JournalingHandler(AgentState& state, Journal& journal, std::string name)
      : OverflowHandler(state), journal_(&journal), name_(std::move(name)) {}
  ~JournalingHandler() override { journal_->entries.push_back(name_ + " deleted"); }
  void reportOverflows() override { journal_->entries.push_back(name_ + " reported"); }

 private:
  Journal* journal_;
  std::string name_;
};

TEST(AgentStateTest, StartsUnregisteredWithItsMembersBuilt) {
  CapturingLogger logger;
  TestAgentState state(logger);
  EXPECT_FALSE(state.initialConfigUpdateReceived());
  EXPECT_EQ(state.nodeIdentity().applicationId, -1);
  EXPECT_EQ(state.nodeIdentity().componentId, -1);
  EXPECT_EQ(state.nodeIdentity().componentNodeId, -1);
  EXPECT_TRUE(state.nodeIdentity().accountGUID.empty());
  // The machine id is text and starts as "0", unlike the numeric ids above, which use -1 for not
  // assigned.
  EXPECT_EQ(state.controllerSession().machineId, "0");
  EXPECT_EQ(state.eventRegistry().currentEventCount(), 0u);
  EXPECT_FALSE(state.connectionBackoff().isBackingOff());
  EXPECT_FALSE(state.metricRegistry().hasPendingRegistrations());
  // The metric registry registered its limit while the state was built.
  EXPECT_EQ(state.metricRegistry().metricLimit(), 5000);
  EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::DEBUG, "Register node property zentrovalis.agent.metricLimits: 5000"));

  state.setInitialConfigUpdateReceived(true);
  EXPECT_TRUE(state.initialConfigUpdateReceived());
}

// The skew is signed and is added to the clock: 1000000 + (-2500) gives 997500.
TEST(AgentStateTest, SkewAdjustedTimeAddsTheSessionSkew) {
  CapturingLogger logger;
  TestAgentState state(logger);
  state.setNow(1000000);
  EXPECT_EQ(state.skewAdjustedTime(), 1000000);
  state.controllerSession().timeSkew = -2500;
  EXPECT_EQ(state.skewAdjustedTime(), 997500);
}

// The backoff is never told of the failures here. Setting the session's count to 5 is enough, so
// it reads the count from the session when asked.
TEST(AgentStateTest, BackoffFollowsTheSessionFailureCount) {
  CapturingLogger logger;
  TestAgentState state(logger);
  state.controllerSession().consecutiveFailures = 5;
  EXPECT_TRUE(state.connectionBackoff().isBackingOff());
}

TEST(AgentStateTest, HandlersReportAndAreDeletedInTheOrderAddedAndTheSessionLast) {
  Journal journal;
  // The inner block ends the state's life while the journal is still there to be read.
  CapturingLogger logger;
  {
    TestAgentState state(logger, std::make_unique<JournalingSession>(journal));
    state.addOverflowHandler(std::make_unique<JournalingHandler>(state, journal, "transactions"));
    state.addOverflowHandler(std::make_unique<JournalingHandler>(state, journal, "backends"));
    state.eventRegistry().addEvent(zentrovalis::pb::Agent::INFO, zentrovalis::pb::Agent::AGENT_EVENT, "pending");
    state.reportOverflows();
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"transactions reported", "backends reported"}));
    // Drops the report entries so that the next check sees only what the destructors write.
    journal.entries.clear();
  }
  EXPECT_EQ(journal.entries,
            (std::vector<std::string>{"transactions deleted", "backends deleted", "session deleted"}));
}

TEST(AgentStateTest, MetricOverflowHandlerIsAddedToTheList) {
  CapturingLogger logger;
  TestAgentState state(logger);
  NodePropertyHandle limit = state.nodePropertiesManager().registerProperty("some-limit", 3);
  // The returned pointer is used only to reach the handler. The state runs it from its own list,
  // as the reportOverflows call below shows.
  MetricOverflowHandler* handler = state.addMetricOverflowHandler(state, limit);
  ASSERT_NE(handler, nullptr);
  state.setInitialConfigUpdateReceived(true);
  handler->setLimitReached();
  state.reportOverflows();
  // The limit handler turned its flag into one agent event.
  EXPECT_EQ(state.eventRegistry().currentEventCount(), 1u);
  // Reporting also resets the flag, so one overflow is not reported again by the next call.
  EXPECT_FALSE(handler->limitReached());
}

// The old state stays alive while the fresh one is built, so a value shared between them would
// show up as 80, 42, true or 700 instead of the defaults.
TEST(AgentStateTest, ANewStateStartsFromDefaults) {
  CapturingLogger logger;
  auto old = std::make_unique<TestAgentState>(logger);
  NodePropertyHandle oldLimit = old->nodePropertiesManager().registerProperty(kMaxBusinessTransactions);
  old->nodePropertiesManager().updateProperty("max-business-transactions", "80");
  old->nodeIdentity().componentNodeId = 42;
  old->setInitialConfigUpdateReceived(true);
  old->controllerSession().timeSkew = 700;
  // The handle was taken before the update and still reads 80, so it follows the current value
  // rather than keeping the one it was registered with.
  EXPECT_EQ(*oldLimit, 80);

  TestAgentState fresh(logger);
  // Registering the same property with another state's manager gives its default of 50, untouched
  // by the 80 set above.
  EXPECT_EQ(fresh.nodePropertiesManager().registerProperty(kMaxBusinessTransactions).value(), 50);
  EXPECT_EQ(fresh.nodeIdentity().componentNodeId, -1);
  EXPECT_FALSE(fresh.initialConfigUpdateReceived());
  EXPECT_EQ(fresh.controllerSession().timeSkew, 0);
}

}  // namespace
}  // namespace agent
}  // namespace zent
