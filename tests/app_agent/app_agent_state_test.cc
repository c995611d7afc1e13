/*
 * Builds AppAgentState objects and checks what their callers rely on: when there is something to
 * register, the order of the metric containers, the environment lines written at construction, and
 * the starting flags. All states come from one fixture helper, so states of the same test share
 * the agent info, logger, delegate and release queue. The registries are reached through the state
 * itself, which is why a test that needs empty ones builds a new state. The logging test reads the
 * shared logger and must clear it between its two halves.
 */
#include "app_agent/app_agent_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "agent/metrics/simple_metric_container.h"
#include "agent/process_info.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/backends/backend_overflow_metric_container.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/info_point_registry.h"
#include "app_agent/metrics/app_metrics.h"
#include "app_agent/metrics/tier_metrics.h"
#include "app_agent/metrics/diagnostic_metric.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/capturing_logger.h"
#include "support/recording_app_agent_delegate.h"
#include "support/test_app_agent.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::RecordingAppAgentDelegate;

class AppAgentStateTest : public ::testing::Test {
 protected:
  // The state refers to info_ rather than copying it, as the last test checks by address.
  // Test-body locals are destroyed before the fixture's members, so a state made here and kept in
  // a local never outlives info_.
  std::unique_ptr<AppAgentState> makeState(bool analyticsConfigured = false) {
    return std::make_unique<AppAgentState>(info_, logger_, delegate_, analyticsConfigured, queue_);
  }

  AppAgentInfo info_ = testing::testAppAgentInfo();
  CapturingLogger logger_;
  RecordingAppAgentDelegate delegate_;
  std::shared_ptr<DeferredReleaseQueue> queue_ = std::make_shared<DeferredReleaseQueue>();
};

TEST_F(AppAgentStateTest, ObjectsToRegisterUntilTheFirstAnswerThenOnlyWhenASourceQueuesOne) {
  struct Row {
    const char* source;
    // Queues a single item in a single source, so a failing row names the source that the answer
    // does not take into account.
    std::function<void(AppAgentState&)> queue;
  };
  const std::vector<Row> rows = {
      {"transaction registry",
       [](AppAgentState& s) {
         s.businessTransactionRegistry().findOrCreate(BusinessTransactionKey("/checkout", "NODEJS_WEB"), true);
       }},
      {"backend registry",
       [](AppAgentState& s) {
         IdentifyingProperties properties;
         properties.set("HOST", "db.example");
         s.backendRegistry().createBackend(properties, "DB", "", "db.example", true, false);
       }},
      {"diagnostic registry", [](AppAgentState& s) { s.diagnosticRegistry().registerThreadTask("task"); }},
      {"self-resolution queue", [](AppAgentState& s) { s.backendResolutionQueue().add(42); }},
      {"federated backends",
       [](AppAgentState& s) {
         // This resolution arrives through a correlation header, so the row also depends on the
         // header text being parsed into an account, an application and the unresolved id 42.
         s.federationRegistry().queueBackendResolution(
             CorrelationHeader("appId=5*acctguid=friend*unresolvedexitid=42", 12, s.logger()));
       }},
      {"federated entities",
       [](AppAgentState& s) { s.federationRegistry().queueEntityRegistration({"friend", "5", kFederatedApplication}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    // Each row needs its own state: an item left by an earlier row would keep the answer true and
    // hide a source that is not counted.
    const auto state = makeState();
    // The registries' own gates open with the initial configuration.
    state->setInitialConfigUpdateReceived(true);
    EXPECT_TRUE(state->hasObjectsToRegister()) << "a fresh state with empty registries";
    // Ends the phase in which the answer is true regardless of the registries. Without this call
    // the last check of the loop would pass even if the row's source were ignored.
    state->setObjectsRegistered(true);
    EXPECT_FALSE(state->hasObjectsToRegister());
    row.queue(*state);
    EXPECT_TRUE(state->hasObjectsToRegister());
  }
}

TEST_F(AppAgentStateTest, MetricContainersAreAppendedAfterExistingOnesInOrder) {
  const auto state = makeState();
  // One custom metric and one info point add a container each. With the entry already in the
  // vector, the application, the tier and the backend overflow containers, that makes the six
  // expected below.
  state->metricRegistry().createMetric("Custom Metrics|Queue depth", 0, 2, 1, 0);
  state->infoPointRegistry().getOrCreate(7);

  // A null entry stands for what the caller had collected before. It must stay at index 0, so
  // collecting may neither clear the vector nor dereference what is in it.
  metrics::SimpleMetricContainer* sentinel = nullptr;
  std::vector<metrics::MetricContainer*> containers = {sentinel};
  state->collectMetricContainers(containers);

  // The transaction registry's application and own-tier containers first.
  ASSERT_EQ(containers.size(), 6u);
  EXPECT_EQ(containers[0], nullptr);
  EXPECT_NE(dynamic_cast<metrics::AppMetrics*>(containers[1]), nullptr);
  EXPECT_NE(dynamic_cast<metrics::TierMetrics*>(containers[2]), nullptr);
  // The overflow container can be compared by address because the backend registry exposes it; the
  // neighbours are recognised by their dynamic type.
  EXPECT_EQ(containers[3], &state->backendRegistry().overflowMetrics());
  EXPECT_NE(dynamic_cast<metrics::SimpleMetricContainer*>(containers[4]), nullptr);
  EXPECT_NE(dynamic_cast<metrics::InfoPointMetrics*>(containers[5]), nullptr);
}

TEST_F(AppAgentStateTest, EnvironmentLinesInOrderAndOnlyWithInfoEnabled) {
  {
    const auto state = makeState();
    const ProcessInfo& process = state->processInfo();
    // The expected text is built from the state's own process information, so the test holds on
    // whatever machine runs it.
    const std::vector<std::string> expected = {
        "Instrumenting process " + process.processId() + " with working directory " + process.workingDirectory(),
        "Running on OS: " + process.osName() + " (version " + process.osVersion() + "), CPU architecture " +
            process.osArch()};
    std::vector<std::string> envLines;
    for (const auto& line : logger_.lines()) {
      if (line.channel == kChannelEnv && line.level == LogLevel::INFO) envLines.push_back(line.text);
    }
    EXPECT_EQ(envLines, expected);
  }
  logger_.clear();
  logger_.setMinLevel(LogLevel::WARN);
  // The returned state is dropped at once, since only the lines written while it was built and
  // destroyed matter.
  makeState();
  for (const auto& line : logger_.lines()) EXPECT_NE(line.channel, kChannelEnv) << line.text;
}

TEST_F(AppAgentStateTest, AFreshStateHasNoNamingRulesAndKeepsItsFlags) {
  const auto configured = makeState(true);
  EXPECT_TRUE(configured->analyticsConfigured());
  // Until a naming configuration arrives the rules pointer is null, so readers have to test it
  // before use.
  EXPECT_EQ(configured->namingRules(), nullptr);
  EXPECT_TRUE(configured->pocoRuleVersions().empty());
  EXPECT_FALSE(configured->objectsRegistered());
  EXPECT_EQ(&configured->agentInfo(), &info_);
  EXPECT_EQ(&configured->agentState(), configured.get());
  EXPECT_FALSE(makeState(false)->analyticsConfigured());
}

}  // namespace
}  // namespace agent
}  // namespace zent
