// Registration, recording, reporting and unregistration of the application,
// tier and business-transaction metrics against a real metric registry.

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_agent/metrics/app_metrics.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "app_agent/metrics/tier_metrics.h"
#include "metric_family_fixture.h"

namespace zent {
namespace agent {
namespace metrics {
namespace {

using testing::FakeBackend;
using testing::FakeBusinessTransaction;

class AppAgentMetricsTest : public MetricFamilyTest {};

// Own metrics first, then the slow metrics, then (business transactions)
// the percentiles: when the limit cuts in, it cuts the last ones.
TEST_F(AppAgentMetricsTest, RegistersOwnThenSlowThenPercentileMetrics) {
  configure(7);
  FakeBusinessTransaction bt(registry(), 12);
  BTMetrics metrics(bt, BTMetricsKey{});
  metrics.recordCall(10);
  const std::string p = "BTM|BTs|BT:12|Component:7|";
  EXPECT_EQ((std::vector<std::string>{p + "Calls per Minute", p + "Errors per Minute",
                                      p + "Average Response Time (ms)", p + "Number of Slow Calls",
                                      p + "Number of Very Slow Calls", p + "Stall Count",
                                      p + "95th Percentile Response Time (ms)"}),
            offeredNames());

  forgetOffers();
  AppMetrics app(registry());
  app.recordErrors(1);
  const std::string a = "BTM|Application Summary|";
  EXPECT_EQ((std::vector<std::string>{a + "Calls per Minute", a + "Errors per Minute",
                                      a + "Average Response Time (ms)", a + "HTTP Error Codes per Minute",
                                      a + "Infrastructure Errors per Minute", a + "Error Page Redirects per Minute",
                                      a + "Number of Slow Calls", a + "Number of Very Slow Calls", a + "Stall Count"}),
            offeredNames());
}

// Every metric of the family goes to the controller with the roll-up settings
// of its kind: counters of calls and errors as rates, response times and
// percentiles per node, slow-request counts as sums.
TEST_F(AppAgentMetricsTest, RegistersEachMetricWithItsRollUpSettings) {
  configure(7);
  FakeBusinessTransaction bt(registry(), 12);
  BTMetrics btMetrics(bt, BTMetricsKey{});
  AppMetrics app(registry());
  btMetrics.recordCall(1);
  app.recordCall(1);

  const struct {
    std::string name;
    std::string time, cluster, hole;
  } cases[] = {
      {"Calls per Minute", "AVERAGE", "COLLECTIVE", "RATE_COUNTER"},
      {"Errors per Minute", "AVERAGE", "COLLECTIVE", "RATE_COUNTER"},
      {"Average Response Time (ms)", "AVERAGE", "INDIVIDUAL", "REGULAR_COUNTER"},
      {"HTTP Error Codes per Minute", "AVERAGE", "COLLECTIVE", "RATE_COUNTER"},
      {"Infrastructure Errors per Minute", "AVERAGE", "COLLECTIVE", "RATE_COUNTER"},
      {"Error Page Redirects per Minute", "AVERAGE", "COLLECTIVE", "RATE_COUNTER"},
      {"Number of Slow Calls", "SUM", "COLLECTIVE", "REGULAR_COUNTER"},
      {"Number of Very Slow Calls", "SUM", "COLLECTIVE", "REGULAR_COUNTER"},
      {"Stall Count", "SUM", "COLLECTIVE", "REGULAR_COUNTER"},
      {"95th Percentile Response Time (ms)", "AVERAGE", "INDIVIDUAL", "REGULAR_COUNTER"},
  };
  zentrovalis::pb::Agent::MetricRegistrationRequest request;
  registry().fillRegistrationRequest(request);
  ASSERT_EQ(7 + 9, request.metricstoregister_size());
  for (const auto& identifier : request.metricstoregister()) {
    const std::string& name = identifier.name();
    const auto* match = std::find_if(std::begin(cases), std::end(cases), [&](const auto& c) {
      return name.size() > c.name.size() && name.compare(name.size() - c.name.size(), c.name.size(), c.name) == 0 &&
             name[name.size() - c.name.size() - 1] == '|';
    });
    ASSERT_NE(std::end(cases), match) << name;
    EXPECT_EQ(match->time, identifier.timerolluptype()) << name;
    EXPECT_EQ(match->cluster, identifier.clusterrolluptype()) << name;
    EXPECT_EQ(match->hole, identifier.holetype()) << name;
  }
}

// Who may register and when: records made before are aggregated all the same
// (and dropped at roll-up, having no id); the first record after the
// condition turns true registers.
TEST_F(AppAgentMetricsTest, RegistersOnFirstRecordOnceAllowed) {
  FakeBusinessTransaction bt(registry(), 0);
  FakeBackend backend(registry());
  backend.exitType = "DB";
  AppMetrics app(registry());
  TierMetrics tier(registry(), -1);
  TierIncomingExitCallMetrics incoming(registry(), 1, "HTTP", 44, "81");
  BTMetrics btMetrics(bt, BTMetricsKey{});
  ExitCallMetrics exitCall(READ, backend, bt, {}, false, -1);
  std::vector<AppAgentMetrics*> all = {&app, &tier, &incoming, &btMetrics, &exitCall};

  for (auto* m : all) m->recordCall(30);
  for (auto* m : all) EXPECT_FALSE(m->registered());
  EXPECT_TRUE(queuedNames().empty());
  EXPECT_EQ(1, app.callCount());

  configure(7);  // application, tier and incoming may now register
  for (auto* m : all) m->recordErrors(1);
  EXPECT_TRUE(app.registered() && tier.registered() && incoming.registered());
  EXPECT_FALSE(btMetrics.registered());
  EXPECT_FALSE(exitCall.registered());

  bt.id = 12;  // the transaction may now register, its exit calls not yet
  btMetrics.recordRequestClass(1);
  exitCall.recordCall(1);
  EXPECT_TRUE(btMetrics.registered());
  EXPECT_FALSE(exitCall.registered());

  backend.registered(42);
  exitCall.recordCall(1);
  EXPECT_TRUE(exitCall.registered());
  EXPECT_EQ(9u * 3 + 7 + 3, queuedNames().size());

  // The aggregate of the interval holds the records from before registration.
  EXPECT_EQ(1, app.callCount());
  EXPECT_EQ(1, app.errorCount());
}

TEST_F(AppAgentMetricsTest, EnsureRegisteredOnlyRegisters) {
  FakeBusinessTransaction bt(registry(), 0);
  BTMetrics metrics(bt, BTMetricsKey{});
  metrics.ensureRegistered();
  EXPECT_FALSE(metrics.registered());
  bt.id = 3;
  setComponentId(7);
  metrics.ensureRegistered();
  EXPECT_TRUE(metrics.registered());
  EXPECT_EQ(7u, queuedNames().size());
  EXPECT_TRUE(metrics.isEmpty());
  metrics.ensureRegistered();
  EXPECT_EQ(7u, offeredNames().size());
}

// Destruction gives back every metric registered, owned containers
// included, whether still queued or already registered.
TEST_F(AppAgentMetricsTest, DestructionUnregistersEverything) {
  configure(7);
  FakeBusinessTransaction bt(registry(), 12);
  FakeBackend backend(registry());
  backend.registered(42);
  {
    AppMetrics app(registry());
    TierMetrics tier(registry(), 9);
    TierIncomingExitCallMetrics incoming(registry(), 0, "HTTP", 1, "2");
    BTMetrics btMetrics(bt, BTMetricsKey{});
    ExitCallMetrics exitCall(WRITE, backend, bt, {}, false, -1);
    std::vector<AppAgentMetrics*> all = {&app, &tier, &incoming, &btMetrics, &exitCall};
    for (auto* m : all) m->recordCall(5);
    EXPECT_EQ(9u * 3 + 7 + 3, registry().pendingCount());
    answerAll();
    EXPECT_EQ(0u, registry().pendingCount());
    EXPECT_EQ(9u * 3 + 7 + 3, registry().registeredCount());
    TierMetrics queuedOnly(registry(), 10);
    queuedOnly.recordCall(5);
    EXPECT_EQ(9u, registry().pendingCount());
  }
  EXPECT_EQ(0u, registry().pendingCount());
  EXPECT_EQ(0u, registry().registeredCount());
}

// An owner's unregisterMetrics gives back its own and its owned containers'
// metrics and clears their flags, so a new registration offers them afresh.
TEST_F(AppAgentMetricsTest, UnregisterAndRegisterAgain) {
  configure(7);
  AppMetrics app(registry());
  app.recordRequestClass(2);
  answerAll();
  app.unregisterIfRegistered();
  EXPECT_EQ(0u, registry().registeredCount());
  EXPECT_FALSE(app.slowMetrics().registered());
  forgetOffers();
  app.recordCall(1);
  EXPECT_EQ(9u, offeredNames().size());
}

// The calls metric takes a weighted record as one sample: recordCalls(100, 5)
// adds 5 calls and 500 ms over 5 samples of response time, yet counts 1.
TEST_F(AppAgentMetricsTest, WeightedRecordCountsOneCall) {
  configure(7);
  TierMetrics tier(registry(), -1);
  tier.recordCalls(100, 5);
  EXPECT_EQ(1, tier.callCount());
  answerAll();
  auto records = report(tier);
  const auto& calls = records.at("BTM|Application Summary|Component:7|Calls per Minute");
  EXPECT_EQ(5, calls.sum());
  EXPECT_EQ(1, calls.count());
  const auto& time = records.at("BTM|Application Summary|Component:7|Average Response Time (ms)");
  EXPECT_EQ(500, time.sum());
  EXPECT_EQ(5, time.count());
  EXPECT_EQ(100, time.current());
}

// Only what was recorded in the interval is sent; the error kinds nobody
// feeds are registered but never sent.
TEST_F(AppAgentMetricsTest, ReportsOnlyNonEmptyMetrics) {
  configure(7);
  AppMetrics app(registry());
  app.recordCall(40);
  app.recordCall(60);
  app.recordHttpErrorCodes(2);
  app.recordRequestClass(3);
  answerAll();
  auto records = report(app);
  const std::string a = "BTM|Application Summary|";
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.first);
  EXPECT_EQ((std::vector<std::string>{a + "Average Response Time (ms)", a + "Calls per Minute",
                                      a + "HTTP Error Codes per Minute", a + "Stall Count"}),
            names);
  EXPECT_EQ(2, records.at(a + "Calls per Minute").sum());
  EXPECT_EQ(100, records.at(a + "Average Response Time (ms)").sum());
  EXPECT_EQ(60, records.at(a + "Average Response Time (ms)").max());
  EXPECT_EQ(2, records.at(a + "HTTP Error Codes per Minute").sum());
  EXPECT_EQ(1, records.at(a + "Stall Count").sum());

  EXPECT_TRUE(report(app).empty());
  EXPECT_TRUE(app.isEmpty());
}

TEST_F(AppAgentMetricsTest, SlowMetricsCountRecordsOfTheThreeClasses) {
  configure(7);
  FakeBusinessTransaction bt(registry(), 12);
  BTMetrics metrics(bt, BTMetricsKey{});
  for (std::int32_t requestClass : {0, 1, 1, 2, 3, 4, -1}) metrics.recordRequestClass(requestClass);
  EXPECT_EQ(4, metrics.slowMetrics().total());
  answerAll();
  auto records = report(metrics);
  const std::string p = "BTM|BTs|BT:12|Component:7|";
  EXPECT_EQ(2, records.at(p + "Number of Slow Calls").sum());
  EXPECT_EQ(1, records.at(p + "Number of Very Slow Calls").sum());
  EXPECT_EQ(1, records.at(p + "Stall Count").sum());
}

// Error and slow percentages count records, not values: four calls and one
// recordErrors(3) give 25.
TEST_F(AppAgentMetricsTest, PercentagesCountRecords) {
  FakeBusinessTransaction bt(registry(), 12);
  BTMetrics metrics(bt, BTMetricsKey{});
  EXPECT_EQ(0.0, metrics.errorPercentage());
  EXPECT_EQ(0.0, metrics.slowPercentage());
  for (int i = 0; i < 4; ++i) metrics.recordCall(10);
  metrics.recordErrors(3);
  metrics.recordRequestClass(1);
  metrics.recordRequestClass(3);
  EXPECT_DOUBLE_EQ(25.0, metrics.errorPercentage());
  EXPECT_DOUBLE_EQ(50.0, metrics.slowPercentage());
  metrics.recordCalls(10, 100);  // one more record, however many calls
  EXPECT_DOUBLE_EQ(20.0, metrics.errorPercentage());
}

TEST_F(AppAgentMetricsTest, BusinessTransactionRecordLogsItsKey) {
  configure(7);
  FakeBusinessTransaction bt(registry(), 12);
  BTMetricsKey key;
  key.appId = 44;
  key.continuing = key.crossApp = true;
  key.addId = 9;
  BTMetrics metrics(bt, key);
  metrics.recordCall(120);
  EXPECT_TRUE(logger_.has("agent", LogLevel::TRACE,
                          "BT Metric key AppId 44, continuing 1, crossApp 1, federatedApp 0, addId 9 ART 120"));

  // A failing log line does not stop the record.
  logger_.throwOnLog("disk full");
  metrics.recordCall(80);
  EXPECT_EQ(std::vector<std::string>{"disk full"}, logger_.errors());
  EXPECT_EQ(2, metrics.callCount());
  EXPECT_EQ(2, metrics.percentileMetrics().store().count());
}

TEST_F(AppAgentMetricsTest, KeysAreEqualOnEveryField) {
  BTMetricsKey base;
  base.exitChain = {{"3", "5", "HTTP", {1}}};
  std::vector<BTMetricsKey> variants(7, base);
  variants[0].appId = 4;
  variants[1].continuing = true;
  variants[2].crossApp = true;
  variants[3].federatedApp = true;
  variants[4].addId = 2;
  variants[5].exitChain[0].threadTaskIds = {1, 2};
  variants[6].exitChain.push_back({"5", "", "", {}});
  BTMetricsKeyHash hash;
  BTMetricsKey copy = base;
  EXPECT_EQ(base, copy);
  EXPECT_EQ(hash(base), hash(copy));
  for (const auto& v : variants) EXPECT_NE(base, v) << v.text();
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
