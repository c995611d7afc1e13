// The agent's analytics, EUM-flag, runtime-statistics and overflow
// operations on an initialised agent with an analytics endpoint: which state
// decides, what each gate lets through, and the overflow handlers' order.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/event_registry.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "agent/node_properties_manager.h"
#include "analytics/analytics_records.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/backends/backend_overflow_handler.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/snapshots/snapshot_kind.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "app_agent/transactions/bt_overflow_handler.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "support/app_agent_operations_fixture.h"
#include "support/map_request_accessor.h"

namespace zent {
namespace agent {
namespace {

namespace pb = com::corvanthine::ee::dto::pb;
using testing::MapRequestAccessor;

// The tests put either this id or kBtId + 1 (42) into the enabled list. With 42 listed, the switch
// is on but transaction 41 is still refused, so the id alone makes the difference.
constexpr std::int64_t kBtId = 41;
constexpr std::int64_t kGathererId = 7;

// Tests configure a state and start transactions separately, in whichever order the case needs.
// configureAnalytics takes the state as an argument so that a test can also set up the state that
// follows a reset.
class AppAgentAnalyticsTest : public testing::AppAgentOperationsTest {
 protected:
  AppAgentAnalyticsTest() {
    // An agent whose analytics endpoint is configured (read when a state is built).
    http_.mutableAnalyticsInfo().host = "analytics.example";
    // Must come after the host is set, because building the agent builds its first state, and that
    // is when the endpoint is read.
    agent_ = makeAgent<testing::TestAppAgent>();
  }

  // Looks the handle up afresh on each call, so a check sees the context the agent itself works
  // on. Callers dereference the result at once, so the handle has to be one the agent still knows.
  std::shared_ptr<BusinessTransactionContext> contextOf(TransactionHandle handle) {
    return agent_->lookupTransaction(handle, "test");
  }

  // A started transaction whose business transaction has controller id kBtId
  // and the analytics data gatherer kGathererId.
  TransactionHandle startRegistered() {
    TransactionHandle handle = start();
    auto context = contextOf(handle);
    auto record = std::make_unique<BusinessTransactionRecord>();
    record->set_internalname("/orders");
    record->set_entrypointtype(kWebEntry);
    // The id sits four parent messages down in the record. Each mutable_parent() call creates the
    // level on the way to it.
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(kBtId);
    // The record is moved away here, so every field of it has to be filled in before this call.
    context->businessTransaction().markRegistered(std::move(record), 1);
    // This id ties the transaction to the gatherer that configureAnalytics sets up. If the two
    // differed, an enabled transaction would have no matching gatherer to ask for the URL and "q".
    context->businessTransaction().setDataGathererIds({kGathererId});
    return handle;
  }

  // The controller's analytics settings on a state: the switch, the enabled
  // transactions and one analytics data gatherer asking for the URL and the
  // "q" parameter.
  static void configureAnalytics(AppAgentState& state, bool on, std::vector<std::int64_t> enabled) {
    AnalyticsCollector& collector = state.analyticsCollector();
    collector.setEnabled(on);
    collector.setEnabledTransactions(enabled);
    pb::ProtocolBufferDataGathererConfigs configs;
    auto* config = configs.add_httpdatagathererconfigs();
    // The analytics mark sits one parent up from the HTTP gatherer, while its id is four levels
    // up, the same depth as in the transaction record.
    config->mutable_parent()->set_enabledforanalytics(true);
    config->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(kGathererId);
    config->set_gatherurl(true);
    config->add_requestparameters()->set_name("q");
    collector.setDataGatherers(configs);
  }

  // The URL and the "q" parameter are what the gatherer from configureAnalytics asks for, so an
  // enabled transaction ends up with "/orders?q=shoes" and q = "shoes".
  static MapRequestAccessor request() {
    MapRequestAccessor r;
    r.path("/orders").property("url", "/orders?q=shoes").parameters("q=shoes");
    return r;
  }
};

TEST_F(AppAgentAnalyticsTest, TheEumFlagDecidesWhetherCookieFieldsAreHandedOut) {
  TransactionHandle handle = startRegistered();
  std::vector<std::pair<std::string, std::string>> fields;
  agent_->setEumEnabled(handle, true);
  agent_->getEumCookieFields(handle, false, fields);
  EXPECT_FALSE(fields.empty());


  // Emptied so that the check below judges what the second call hands out, not what the first one
  // left behind.
  fields.clear();
  agent_->setEumEnabled(handle, false);
  agent_->getEumCookieFields(handle, false, fields);
  EXPECT_TRUE(fields.empty()) << "false after true clears the flag";

  // A null handle is answered with a warning on the agent channel. The call returns normally and
  // the test goes on.
  agent_->setEumEnabled(nullptr, true);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing null transaction context to setEumEnabled"));
}

TEST_F(AppAgentAnalyticsTest, HttpDataIsGatheredOnlyForAnEnabledTransaction) {
  // Both conditions have to hold before anything is gathered: the switch is on and the
  // transaction's id is in the list. The first two rows each break one of them, the third meets
  // both.
  struct Row {
    const char* what;
    bool on;
    std::vector<std::int64_t> enabled;
    bool gathered;
  };
  const std::vector<Row> rows = {
      {"switch off", false, {kBtId}, false},
      {"transaction not enabled", true, {kBtId + 1}, false},
      {"enabled", true, {kBtId}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own agent, so neither the settings nor the gathered data of an earlier row
    // can reach the next one.
    agent_ = makeAgent<testing::TestAppAgent>();
    configureAnalytics(*agent_->appAgentState(), row.on, row.enabled);
    TransactionHandle handle = startRegistered();
    MapRequestAccessor r = request();
    agent_->addAnalyticsHttpData(handle, r.accessor());
    EXPECT_EQ(agent_->isAnalyticsEnabled(handle), row.gathered);
    // The reference outlives the temporary shared_ptr it comes from, so it relies on the agent
    // still holding the context. The transaction is not ended inside the loop.
    const AnalyticsHttpData& data = contextOf(handle)->analyticsHttpData();
    if (row.gathered) {
      EXPECT_EQ(data.url, "/orders?q=shoes");
      // Fatal on a missing parameter, because at("q") below would throw instead of reporting a
      // plain test failure.
      ASSERT_EQ(data.parameters.count("q"), 1u);
      EXPECT_EQ(data.parameters.at("q"), "shoes");
    } else {
      EXPECT_EQ(r.calls(), 0u) << "the request is not read";
      EXPECT_TRUE(data.url.empty());
    }
  }
}

TEST_F(AppAgentAnalyticsTest, ANullTransactionIsTracedThenWarnedAndTheAccessorReleased) {
  MapRequestAccessor r = request();
  // The token has no use but its lifetime. Once moved into the lambda, the accessor holds the only
  // strong reference, so the weak pointer expires exactly when the last copy of the accessor is
  // destroyed.
  auto token = std::make_shared<int>(0);
  // Has to be taken before the next statement, which moves the token away and leaves this variable
  // null.
  const std::weak_ptr<int> held = token;
  agent_->addAnalyticsHttpData(nullptr, RequestDataAccessor([token = std::move(token), r](
                                                                const char* category, const char* name) {
                                 return r(category, name);
                               }));
  EXPECT_TRUE(held.expired()) << "the accessor is not kept";
  const auto lines = log().lines();
  // Both positions start at lines.size(), which means not found. With 5 lines, a warning at 3 and
  // no trace line, the last comparison is 5 < 3 and fails, so a missing trace line needs no check
  // of its own.
  std::size_t trace = lines.size(), warn = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == "adding Analytics Http Data" && lines[i].level == LogLevel::TRACE) trace = i;
    if (lines[i].text == "passing null transaction context to addAnalyticsHttpData" &&
        lines[i].level == LogLevel::WARN) {
      warn = i;
    }
  }
  ASSERT_LT(warn, lines.size());
  EXPECT_LT(trace, warn);
  EXPECT_EQ(r.calls(), 0u);

  EXPECT_FALSE(agent_->isAnalyticsEnabled(nullptr));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing null transaction context to isAnalyticsEnabled"));
}

TEST_F(AppAgentAnalyticsTest, UserDataPassesTheCurrentSwitchThenTheTransactionsOwnState) {
  // Returns a copy of the map and resolves the handle on each call, so every check reads the data
  // as it stands at that moment.
  const auto userData = [this](TransactionHandle handle) { return contextOf(handle)->analyticsUserData(); };

  // Switch off: nothing at all, not even for a null transaction.
  TransactionHandle handle = startRegistered();
  agent_->addAnalyticsUserData(nullptr, "plan", AnalyticsUserDataValue::text("gold"));
  agent_->addAnalyticsUserData(handle, "plan", AnalyticsUserDataValue::text("gold"));
  // The null warning contains this name, so its absence shows that the switch is asked before the
  // handle is looked at. With the switch on, the same null call does warn.
  EXPECT_FALSE(log().contains("addAnalyticsUserData"));
  EXPECT_TRUE(userData(handle).empty());

  // Switch on, transaction not enabled: the null warning, nothing stored.
  configureAnalytics(*agent_->appAgentState(), true, {kBtId + 1});
  agent_->addAnalyticsUserData(nullptr, "plan", AnalyticsUserDataValue::text("gold"));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "passing null transaction context to addAnalyticsUserData"));
  agent_->addAnalyticsUserData(handle, "plan", AnalyticsUserDataValue::text("gold"));
  EXPECT_TRUE(userData(handle).empty());

  // Enabled: the later value of a name stays.
  configureAnalytics(*agent_->appAgentState(), true, {kBtId});
  agent_->addAnalyticsUserData(handle, "plan", AnalyticsUserDataValue::text("gold"));
  agent_->addAnalyticsUserData(handle, "plan", AnalyticsUserDataValue::signedInt(3));
  // The second value has another type as well as another content. One entry under "plan" that
  // equals the signed 3 shows that text and type were both replaced.
  ASSERT_EQ(userData(handle).size(), 1u);
  EXPECT_EQ(userData(handle).at("plan"), AnalyticsUserDataValue::signedInt(3));
}

TEST_F(AppAgentAnalyticsTest, AfterAResetATransactionKeepsTheAnalyticsSettingsOfItsOldState) {
  configureAnalytics(*agent_->appAgentState(), true, {kBtId});
  TransactionHandle old = startRegistered();
  // The handle is kept across the reset on purpose. It still resolves afterwards, and its context
  // goes on using the settings it was started under.
  agent_->resetAgentState();
  initialise(*agent_->appAgentState());  // the new state: analytics off, nothing enabled

  MapRequestAccessor r = request();
  agent_->addAnalyticsHttpData(old, r.accessor());
  // HTTP data goes by the transaction's own state alone. The current state's switch is off at this
  // point, and the URL is gathered all the same.
  EXPECT_EQ(contextOf(old)->analyticsHttpData().url, "/orders?q=shoes");
  EXPECT_TRUE(agent_->isAnalyticsEnabled(old));

  // User data first asks the current state's switch, which is off.
  agent_->addAnalyticsUserData(old, "plan", AnalyticsUserDataValue::text("gold"));
  EXPECT_TRUE(contextOf(old)->analyticsUserData().empty());
  // Switched on in the new state (for no transaction), the old state decides.
  configureAnalytics(*agent_->appAgentState(), true, {kBtId + 1});
  agent_->addAnalyticsUserData(old, "plan", AnalyticsUserDataValue::text("gold"));
  // Two gates were passed here: the current switch is on, and the old state lists 41. The new list
  // holds just 42, so a check against the new state would have stored nothing.
  EXPECT_EQ(contextOf(old)->analyticsUserData().size(), 1u);

  // A transaction of the new state goes by the new settings.
  TransactionHandle fresh = startRegistered();
  EXPECT_FALSE(agent_->isAnalyticsEnabled(fresh));
}

TEST_F(AppAgentAnalyticsTest, ControllerVersionAndRuntimeStatistics) {
  // Written straight into the session, so the accessor can be checked without a controller answer.
  agent_->appAgentState()->controllerSession().controllerVersion = "23.4.0";
  EXPECT_EQ(agent_->controllerVersion(), "23.4.0");

  agent_->aggregateRuntimeStatistics();
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "Aggregating runtime statistics for business transactions"));
}

TEST_F(AppAgentAnalyticsTest, OverflowsAreReportedMetricThenTransactionThenSnapshotThenBackend) {
  const auto state = agent_->appAgentState();
  // The types of the events added since the last look.
  const auto newEventTypes = [&state] {
    pb::ProtocolBufferAgentEventData message;
    state->eventRegistry().fillEventData(message);
    // Without this step the next look would return the same events again, and the lists compared
    // below would grow with each call.
    state->eventRegistry().clearReportedEvents();
    std::vector<std::string> types;
    for (const auto& event : message.agentedlist()) types.push_back(event.type());
    return types;
  };
  newEventTypes();  // the restart event

  // Nothing to report: no event, no line, and the snapshot window still
  // starts afresh.
  state->businessTransactionRegistry().snapshotOverflowHandler().snapshotStarted(SnapshotKind::BT_SNAPSHOT_ERROR);
  // The checks for absent lines are about this one report, so whatever the setup logged has to go
  // first.
  log().clear();
  agent_->reportOverflows();
  EXPECT_TRUE(newEventTypes().empty());
  EXPECT_FALSE(log().contains("Reporting dropped transactions")) << "the transaction handler had nothing";
  EXPECT_FALSE(log().contains("Global callgraph limit reached"));
  EXPECT_FALSE(log().contains("Dropped Backends:"));
  // The error snapshot started above would still be counted here if a report with nothing to say
  // left the window running.
  EXPECT_EQ(state->businessTransactionRegistry().snapshotOverflowHandler().errorSnapshotsThisMinute(), 0u);

  // One overflow of each kind.
  state->nodePropertiesManager().updateProperty(metrics::MetricRegistry::kMetricLimitProperty, "0");
  // The limit was just set to 0, so this single metric is already one too many and is refused,
  // which gives the metric handler something to report.
  agent_->createMetric("Custom Metrics|refused", 0, 1, 0, 0);
  state->businessTransactionRegistry().overflowHandler().recordDroppedTransaction("/dropped", kWebEntry);
  // Called for its side effect. The refusal is counted, and it is the one that shows up as "1
  // times" in the log below.
  state->businessTransactionRegistry().snapshotOverflowHandler().allowSnapshot(SnapshotKind::BT_SNAPSHOT_NONE);
  IdentifyingProperties far;
  far.set("HOST", "far");
  state->backendRegistry().overflowHandler().overflowBackend(far, "HTTP", "HTTP", "far");
  log().clear();
  agent_->reportOverflows();

  // Four overflows give three events, in the order in which the handlers ran. The backend overflow
  // adds none, so its place can be told only from the log.
  EXPECT_EQ(newEventTypes(), (std::vector<std::string>{"AGENT_METRIC_REG_LIMIT_REACHED", "AGENT_DIAGNOSTICS",
                                                       "ZENTROVALIS_INTERNAL_DIAGNOSTICS"}));
  // The backend handler only logs, and does so last.
  const auto lines = log().lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(log().contains("Global callgraph limit reached 1 times"));
  std::size_t snapshotLine = lines.size(), backendLine = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Compared by prefix because the line goes on with a count. A snapshot line that is never
    // found keeps the value lines.size() and fails the last comparison.
    if (lines[i].text.rfind("Global callgraph limit reached", 0) == 0) snapshotLine = i;
    if (lines[i].text == "Dropped Backends:") backendLine = i;
  }
  ASSERT_LT(backendLine, lines.size());
  EXPECT_LT(snapshotLine, backendLine);
}

}  // namespace
}  // namespace agent
}  // namespace zent
