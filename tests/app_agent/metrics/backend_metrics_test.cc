// A backend's metrics and its tier exit-call entries: who registers when,
// what each record reaches, and what destruction gives back.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_agent/metrics/backend_metrics.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "metric_family_fixture.h"

namespace zent {
namespace agent {
namespace metrics {
namespace {

using testing::FakeBackend;
using testing::FakeBusinessTransaction;

class BackendMetricsTest : public MetricFamilyTest {
 protected:
  BackendMetricsTest() : backend_(registry()) { backend_.exitType = "DB"; }

  static std::set<std::string> withNames(const std::string& prefix) {
    return {prefix + "Calls per Minute", prefix + "Errors per Minute", prefix + "Average Response Time (ms)"};
  }
  static std::set<std::string> unite(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  }

  FakeBackend backend_;
  const std::string backendPrefix_ = "BTM|Backends|Component:{[UNRESOLVED][42]}|READ ";
  const std::string tierPrefix_ = "BTM|Application Summary|Component:7|Exit Call:DB|To:{[UNRESOLVED][42]}|READ ";
  const std::string tier9Prefix_ =
      "BTM|Application Summary|Component:7|Th:9|Exit Call:DB|To:{[UNRESOLVED][42]}|READ ";
};

// addId -1 and 9 give two tier entries with three metrics each, and one set
// of backend metrics that sees every call.
TEST_F(BackendMetricsTest, OneTierEntryPerThreadTask) {
  configure(7);
  backend_.registered(42);
  BackendMetrics metrics(READ, backend_);
  metrics.recordCall(10, -1);
  metrics.recordCall(30, 9);
  metrics.recordErrors(1, 9);
  EXPECT_EQ(2u, metrics.tierCount());
  EXPECT_EQ(unite(unite(withNames(backendPrefix_), withNames(tierPrefix_)), withNames(tier9Prefix_)),
            queuedNames());

  answerAll();
  auto records = report(metrics);
  EXPECT_EQ(2, records.at(backendPrefix_ + "Calls per Minute").sum());
  EXPECT_EQ(40, records.at(backendPrefix_ + "Average Response Time (ms)").sum());
  EXPECT_EQ(1, records.at(tierPrefix_ + "Calls per Minute").sum());
  EXPECT_EQ(0u, records.count(tierPrefix_ + "Errors per Minute"));
  EXPECT_EQ(30, records.at(tier9Prefix_ + "Average Response Time (ms)").sum());
  EXPECT_EQ(1, records.at(tier9Prefix_ + "Errors per Minute").sum());
}

// The record operations of the base reach the entry of -1.
TEST_F(BackendMetricsTest, PlainRecordsReachTheEntryWithoutThreadTask) {
  configure(7);
  backend_.registered(42);
  BackendMetrics metrics(READ, backend_);
  AppAgentMetrics& base = metrics;
  base.recordCall(10);
  base.recordCalls(20, 4);
  base.recordErrors(2);
  ASSERT_EQ(1u, metrics.tierCount());
  const TierExitCallMetrics* tier = metrics.findTierMetrics(-1);
  ASSERT_NE(nullptr, tier);
  EXPECT_EQ(2, tier->callCount());
  EXPECT_EQ(1, tier->errorCount());
  EXPECT_EQ(2, metrics.callCount());
}

// Before the initial configuration the backend's own metrics may register,
// its tier entries may not; the first record after it registers the entry it
// touches, and only that one.
TEST_F(BackendMetricsTest, TierEntriesWaitForTheInitialConfiguration) {
  setComponentId(7);
  backend_.registered(42);
  BackendMetrics metrics(READ, backend_);
  metrics.recordCall(10, -1);
  metrics.recordCall(10, 9);
  EXPECT_EQ(withNames(backendPrefix_), queuedNames());

  state_->setInitialConfigUpdateReceived(true);
  metrics.recordCall(10, -1);
  EXPECT_EQ(unite(withNames(backendPrefix_), withNames(tierPrefix_)), queuedNames());
  EXPECT_FALSE(metrics.findTierMetrics(9)->registered());
}

// Without a backend id records still aggregate and nothing registers;
// ensureRegistered only creates the -1 entry. Once the id arrives it
// registers the backend with that entry.
TEST_F(BackendMetricsTest, BackendWithoutIdRegistersNothing) {
  configure(7);
  BackendMetrics metrics(READ, backend_);
  metrics.ensureRegistered();
  EXPECT_EQ(1u, metrics.tierCount());
  metrics.recordCall(10, 9);
  EXPECT_TRUE(queuedNames().empty());
  EXPECT_EQ(1, metrics.callCount());

  backend_.registered(42);
  forgetOffers();
  metrics.ensureRegistered();
  EXPECT_EQ(unite(unite(withNames(backendPrefix_), withNames(tierPrefix_)), withNames(tier9Prefix_)),
            queuedNames());
  // Own metrics first, then the entries.
  EXPECT_EQ(backendPrefix_ + "Calls per Minute", offeredNames().at(0));
}

// A backend whose state gives no destination text registers nothing (every
// such backend would otherwise share "BTM|Backends||..."); once it has a
// destination the next record or ensureRegistered registers it.
TEST_F(BackendMetricsTest, NoDestinationNoMetrics) {
  configure(7);
  FakeBusinessTransaction bt(registry(), 12);
  const BackendState states[] = {BackendState::UNREGISTERED, BackendState::RESOLVED, BackendState::INVALID};
  for (BackendState state : states) {
    FakeBackend backend(registry());
    backend.backendId = 42;  // an id, yet no destination in this state
    backend.backendState = state;
    BackendMetrics metrics(NUM_METRIC_CATEGORIES, backend);
    ExitCallMetrics exitCall(NUM_METRIC_CATEGORIES, backend, bt, {}, false, -1);
    metrics.recordCall(10, -1);
    metrics.ensureRegistered();
    exitCall.recordCall(10);
    EXPECT_TRUE(queuedNames().empty()) << static_cast<int>(state);

    backend.registered(42);
    metrics.recordCall(10, -1);
    exitCall.ensureRegistered();
    EXPECT_EQ(9u, queuedNames().size()) << static_cast<int>(state);
    for (const auto& name : queuedNames()) EXPECT_NE(std::string::npos, name.find("{[UNRESOLVED][42]}")) << name;
  }
}

TEST_F(BackendMetricsTest, InvalidBackendDoesNotRegister) {
  configure(7);
  backend_.registered(42);
  backend_.backendState = BackendState::INVALID;
  BackendMetrics metrics(READ, backend_);
  metrics.recordCall(10, -1);
  EXPECT_FALSE(metrics.registered());
}

// Destruction gives back the backend's metrics and those of every entry,
// including an entry that registered on its own.
TEST_F(BackendMetricsTest, DestructionUnregistersEveryEntry) {
  setComponentId(7);
  backend_.registered(42);
  {
    BackendMetrics metrics(READ, backend_);
    metrics.recordCall(10, 9);  // before the initial configuration: the entry waits
    state_->setInitialConfigUpdateReceived(true);
    metrics.recordCall(10, -1);
    metrics.recordCall(10, 9);
    answerAll();
    EXPECT_EQ(9u, registry().registeredCount());
    metrics.unregisterIfRegistered();
    EXPECT_EQ(0u, registry().registeredCount());
    metrics.recordErrors(1, 9);
    EXPECT_EQ(9u, registry().pendingCount());
  }
  EXPECT_EQ(0u, registry().pendingCount());

  auto tier = std::make_unique<TierExitCallMetrics>(READ, backend_, 4);
  tier->recordCall(1);
  EXPECT_EQ(3u, registry().pendingCount());
  tier.reset();
  EXPECT_EQ(0u, registry().pendingCount());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
