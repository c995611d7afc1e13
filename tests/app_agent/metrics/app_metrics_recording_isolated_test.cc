// Recording a finished transaction and its exit calls into their metric
// containers runs on every request: once the containers exist and have
// registered, it must not allocate. This binary counts every allocation of
// the process.

#include <string>

#include <gtest/gtest.h>

#include "agent/node_identity.h"
#include "app_agent/metrics/app_metrics.h"
#include "app_agent/metrics/backend_metrics.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "app_agent/metrics/tier_metrics.h"
#include "support/capturing_logger.h"
#include "support/counting_allocator.h"
#include "support/metric_source_fakes.h"
#include "support/test_agent_state.h"

ZENT_DEFINE_COUNTING_ALLOCATOR()

namespace zent {
namespace agent {
namespace metrics {
namespace {

TEST(AppMetricsRecordingTest, RecordingAFinishedRequestAllocatesNothing) {
  testing::CapturingLogger logger;
  logger.setMinLevel(LogLevel::INFO);
  testing::TestAgentState state(logger);
  state.nodeIdentity().componentId = 7;
  state.setInitialConfigUpdateReceived(true);
  testing::FakeBusinessTransaction bt(state.metricRegistry(), 12);
  testing::FakeBackend backend(state.metricRegistry());
  backend.registered(42);

  BTMetrics btMetrics(bt, BTMetricsKey{});
  TierMetrics tier(state.metricRegistry(), -1);
  AppMetrics app(state.metricRegistry());
  BackendMetrics backendMetrics(READ, backend);
  ExitCallMetrics exitCall(READ, backend, bt, {}, false, 9);

  auto recordOne = [&](std::int64_t ms) {
    btMetrics.recordCall(ms);
    btMetrics.recordRequestClass(1);
    btMetrics.recordErrors(1);
    tier.recordCall(ms);
    tier.recordRequestClass(2);
    tier.recordHttpErrorCodes(1);
    app.recordCall(ms);
    app.recordRequestClass(3);
    app.recordErrors(1);
    backendMetrics.recordCall(ms, 9);
    backendMetrics.recordErrors(1, 9);
    exitCall.recordCall(ms);
    return btMetrics.errorPercentage() + btMetrics.slowPercentage();
  };
  recordOne(1);  // registers and creates the tier entry
  ASSERT_TRUE(btMetrics.registered() && tier.registered() && app.registered() && backendMetrics.registered() &&
              exitCall.registered());

  const long before = ::zent::testing::allocationCount().load();
  for (int i = 0; i < 1000; ++i) recordOne(i);
  EXPECT_EQ(0, ::zent::testing::allocationCount().load() - before);
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
