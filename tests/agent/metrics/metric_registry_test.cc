/*
 * Exercises the path of a metric through the registry: a definition is queued under a name, listed
 * in a registration request, and then registered with an id or blacklisted by the answer. Queued
 * and registered metrics together count against a limit taken from a node property, and refusals
 * are gathered into one event at the next overflow report. Custom metrics take the same path but
 * are addressed by handles, and the registry's state supplies the containers that upload them. The
 * fixture plays the remote side by building answers itself, so a test controls exactly when a
 * metric leaves the queue.
 */
#include "agent/metrics/metric_registry.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/agent_state.h"
#include "agent/event_registry.h"
#include "agent/log.h"
#include "agent/metrics/metric_container.h"
#include "agent/metrics/metric_definition.h"
#include "agent/metrics/metric_overflow_handler.h"
#include "support/capturing_logger.h"
#include "support/manual_log_rate_clock.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {
namespace metrics {
namespace {

using zentrovalis::pb::Agent::MetricDataRequest;
using zentrovalis::pb::Agent::MetricRegistrationRequest;
using zentrovalis::pb::Agent::MetricRegistrationResponse;

using testing::TestAgentState;

std::unique_ptr<MetricDefinition> makeSum(Logger& logger) {
  return std::make_unique<MetricDefinition>(MetricTimeRollupType::SUM, MetricClusterRollupType::COLLECTIVE,
                                            MetricHoleHandlingType::RATE_COUNTER, MetricAggregatorType::SUM, logger);
}

// Holds one agent state with its registry, and the definitions that tests register there. Some
// tests replace the state halfway, so the registry is looked up through state_ at each use; a
// reference kept across such a replacement would dangle.
class MetricRegistryTest : public ::testing::Test {
 protected:
  MetricRegistry& registry() { return state_->metricRegistry(); }
  // The limit is passed as text, as a node property, and counts from the next registration attempt
  // on.
  void setLimit(const std::string& value) {
    state_->nodePropertiesManager().updateProperty(MetricRegistry::kMetricLimitProperty, value);
  }
  // The vector stores pointers, so the returned reference stays valid when later calls make the
  // vector grow.
  MetricDefinition& newDefinition() {
    definitions_.push_back(makeSum(logger_));
    return *definitions_.back();
  }
  // Hands the registry an answer directly. Names need not match what was requested, which lets
  // tests send late, unknown or contradictory entries.
  void answer(const std::vector<std::pair<std::string, std::int64_t>>& registered,
              const std::vector<std::string>& invalid = {}) {
    MetricRegistrationResponse response;
    for (const auto& r : registered) {
      auto* entry = response.add_registeredmetrics();
      entry->set_name(r.first);
      entry->set_id(r.second);
    }
    for (const auto& name : invalid) response.add_invalidmetrics(name);
    registry().processRegistrationResponse(response);
  }
  // Sorted so that tests do not depend on the order in which the registry lists its queue. Filling
  // a request takes nothing off the queue, so calling this does not disturb a test.
  std::vector<std::string> requestedNames() {
    MetricRegistrationRequest request;
    registry().fillRegistrationRequest(request);
    std::vector<std::string> names;
    for (const auto& id : request.metricstoregister()) names.push_back(id.name());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The events the overflow handler produced, as the upload would carry them.
  std::vector<const com::corvanthine::ee::dto::pb::AgentEventData*> uploadedEvents() {
    state_->setInitialConfigUpdateReceived(true);
    // The result points into events_, which is why that is a member and not a local. Another call
    // refills the message, so pointers from an earlier call must not be used after it.
    state_->eventRegistry().fillEventData(events_);
    std::vector<const com::corvanthine::ee::dto::pb::AgentEventData*> result;
    for (const auto& e : events_.agentedlist()) result.push_back(&e);
    return result;
  }

  // Declared first and so destroyed last: the definitions and the state are both built on this
  // logger, and the state still logs queued metrics while it is destroyed.
  testing::CapturingLogger logger_;
  // Definitions outlive the state, as they would in their containers.
  std::vector<std::unique_ptr<MetricDefinition>> definitions_;
  std::unique_ptr<TestAgentState> state_ = std::make_unique<TestAgentState>(logger_);
  com::corvanthine::ee::dto::pb::ProtocolBufferAgentEventData events_;
};

// Fills the registry to exactly the default limit with 4999 registered metrics and one queued,
// which shows that both kinds count. The next attempt would be number 5001 and is refused.
TEST_F(MetricRegistryTest, DefaultLimitEdge) {
  EXPECT_EQ(5000, registry().metricLimit());
  std::vector<std::pair<std::string, std::int64_t>> registered;
  for (int i = 0; i < 4999; ++i) {
    const std::string name = "m" + std::to_string(i);
    ASSERT_TRUE(registry().registerMetric(newDefinition(), name));
    // Ids start at 1 because 0 is the id of a metric that has none yet. The metric "m0" therefore
    // gets id 1, which is checked after its unregistration.
    registered.emplace_back(name, i + 1);
  }
  answer(registered);
  ASSERT_EQ(4999u, registry().registeredCount());
  ASSERT_TRUE(registry().registerMetric(newDefinition(), "queued"));
  logger_.clear();

  MetricDefinition& refused = newDefinition();
  EXPECT_FALSE(registry().registerMetric(refused, "refused"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN, "Metric refused will not be registered as metric limit 5000 reached"));
  EXPECT_EQ(1u, registry().pendingCount());

  // One unregistration makes room.
  registry().unregisterMetric(*definitions_[0]);
  // 4998 registered and one queued make 4999, so the metric refused before now takes the last
  // place.
  EXPECT_EQ(4998u, registry().registeredCount());
  EXPECT_TRUE(registry().registerMetric(refused, "refused"));
  EXPECT_EQ(2u, registry().pendingCount());
  // The unregistered metric keeps its identifier and state.
  EXPECT_EQ(1, definitions_[0]->metric().id());
  EXPECT_EQ(METRIC_REGISTERED, definitions_[0]->metric().state());

  // The refusal becomes one event at the next report, with the limit then in force.
  state_->reportOverflows();
  auto events = uploadedEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("Metric registration limit of 5000 reached", events[0]->summary());
  EXPECT_EQ("AGENT_METRIC_REG_LIMIT_REACHED", events[0]->type());
  EXPECT_EQ("ERROR", events[0]->notificationseverity());
}

TEST_F(MetricRegistryTest, LimitValues) {
  struct Case {
    const char* limit;
    int offered;
    std::size_t admitted;
  };
  // "0" admits nothing, while a negative value means no limit at all, down to the smallest 64-bit
  // integer. With "2", the third of three metrics is refused, giving one warning and one event.
  const Case cases[] = {{"0", 3, 0}, {"2", 3, 2}, {"-1", 50, 50}, {"-9223372036854775808", 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // A fresh state for each case, since metrics queued by the previous one would count against
    // the new limit. The log is cleared after the switch because destroying the old state logs its
    // queued metrics.
    state_ = std::make_unique<TestAgentState>(logger_);
    logger_.clear();
    setLimit(c.limit);
    std::size_t admitted = 0;
    for (int i = 0; i < c.offered; ++i) {
      if (registry().registerMetric(newDefinition(), "m" + std::to_string(i))) ++admitted;
    }
    EXPECT_EQ(c.admitted, admitted);
    EXPECT_EQ(c.admitted, registry().pendingCount());
    const std::size_t refusals = c.offered - c.admitted;
    std::size_t warnings = 0;
    for (const auto& line : logger_.lines())
      if (line.level == LogLevel::WARN && line.text.find("will not be registered as metric limit") != std::string::npos)
        ++warnings;
    EXPECT_EQ(refusals, warnings);
    state_->reportOverflows();
    EXPECT_EQ(refusals != 0 ? 1u : 0u, uploadedEvents().size());
  }
}

TEST_F(MetricRegistryTest, RefusedMetricsDoNotFloodTheLog) {
  // An application making metrics past the limit over and over: the refusal
  // lines are written for the first ones, then a few a minute, with the
  // count of those held back.
  testing::ManualLogRateClock clock;
  setLimit("0");
  logger_.clear();
  constexpr int kMetrics = 100000;
  for (int i = 0; i < kMetrics; ++i) {
    // Moves the clock on by one minute halfway through, so that the second half opens with the
    // count of lines held back in the first.
    if (i == kMetrics / 2) clock.set(60000);
    EXPECT_EQ(0u, registry().createMetric("m" + std::to_string(i), 0, 0, 0, 0));
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(logger_.contains("Metric m" + std::to_string(i) + " will not be registered")) << i;
    EXPECT_TRUE(logger_.contains("Unable to register metric m" + std::to_string(i) + ",")) << i;
  }
  // In the first minute 50000 metrics are refused and 13 lines written, the first ten and then
  // three more, which leaves 49987 held back. The registry's refusal and createMetric's own
  // warning are limited separately, so both report this same number.
  const std::string held = std::to_string(kMetrics / 2 - 13) + " more lines like ";
  EXPECT_TRUE(logger_.contains(held + "\"Metric %1% will not be registered as metric limit %2% reached\""));
  EXPECT_TRUE(logger_.contains(held + "\"Unable to register metric %1%, "));
  std::size_t warnings = 0;
  for (const auto& line : logger_.lines()) warnings += line.level == LogLevel::WARN ? 1 : 0;
  // Far above what is expected: each of the two warnings gives 13 lines, then a count and three
  // more in the second minute, 34 in all.
  EXPECT_LT(warnings, 100u);
}

// Lowering or raising the limit acts on later attempts and never on what is already queued. With
// limit 1 "a" gets in, and "b" and "c" are refused; with 3 "b" gets in as well.
TEST_F(MetricRegistryTest, LimitIsReadAtEachAttempt) {
  setLimit("1");
  ASSERT_TRUE(registry().registerMetric(newDefinition(), "a"));
  EXPECT_FALSE(registry().registerMetric(newDefinition(), "b"));
  EXPECT_FALSE(registry().registerMetric(newDefinition(), "c"));
  setLimit("3");
  EXPECT_TRUE(registry().registerMetric(newDefinition(), "b"));
  // Lowering the limit below the total keeps what is queued.
  setLimit("0");
  EXPECT_FALSE(registry().registerMetric(newDefinition(), "c"));
  EXPECT_EQ(2u, registry().pendingCount());

  // Three refusals before the report: one event, with the value at report time.
  setLimit("7");
  state_->reportOverflows();
  // The first report used up the refusals, so the second must not add another event.
  state_->reportOverflows();
  auto events = uploadedEvents();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("Metric registration limit of 7 reached", events[0]->summary());
}

TEST_F(MetricRegistryTest, ReRegistrationOfAName) {
  MetricDefinition& first = newDefinition();
  MetricDefinition& second = newDefinition();
  ASSERT_TRUE(registry().registerMetric(first, "BTM|x"));
  EXPECT_FALSE(registry().registerMetric(second, "BTM|x"));
  // The warning gives the addresses of both metric objects, the queued one first and the newcomer
  // second.
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN,
                          formatLog("Attempting to re-register metric BTM|x (%1%, %2%)", hexId(&first.metric()),
                                    hexId(&second.metric()))));
  // The same metric object under a second name is refused too.
  EXPECT_FALSE(registry().registerMetric(first, "BTM|y"));
  EXPECT_EQ(1u, registry().pendingCount());

  answer({{"BTM|x", 11}});
  // The check for duplicate names covers the queue alone. Once the answer has moved the first
  // metric out of it, the name can be queued again, so one name then stands for a registered and a
  // queued metric.
  EXPECT_EQ(11, first.metric().id());
  // After the first was registered the second is queued as a metric of its own.
  EXPECT_TRUE(registry().registerMetric(second, "BTM|x"));
  EXPECT_EQ(1u, registry().pendingCount());
  EXPECT_EQ(1u, registry().registeredCount());
}

TEST_F(MetricRegistryTest, RequestAndAnswer) {
  MetricDefinition& a = newDefinition();
  MetricDefinition& b = newDefinition();
  MetricDefinition& c = newDefinition();
  MetricDefinition& gone = newDefinition();
  ASSERT_TRUE(registry().registerMetric(a, "a"));
  ASSERT_TRUE(registry().registerMetric(b, "b"));
  ASSERT_TRUE(registry().registerMetric(c, "c"));
  ASSERT_TRUE(registry().registerMetric(gone, "gone"));
  // Withdraws the metric while it is still queued, before the request is filled, so the request
  // below carries three entries and not four.
  registry().unregisterMetric(gone);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::TRACE,
                          formatLog("Metric a (%1%) will be registered in next metric registration update",
                                    hexId(&a.metric()))));

  MetricRegistrationRequest request;
  registry().fillRegistrationRequest(request);
  ASSERT_EQ(3, request.metricstoregister_size());
  for (const auto& identifier : request.metricstoregister()) {
    EXPECT_EQ("SUM", identifier.timerolluptype());
    EXPECT_EQ("COLLECTIVE", identifier.clusterrolluptype());
    EXPECT_EQ("RATE_COUNTER", identifier.holetype());
    EXPECT_FALSE(identifier.has_id());
    EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "scheduling registration for metric " + identifier.name()));
  }
  // The metrics stay queued until an answer names them, so those left out of an answer go into the
  // next request.
  EXPECT_EQ(3u, registry().pendingCount());

  // "gone" was unregistered after the request left; "nobody" was never queued.
  answer({{"a", 101}, {"gone", 102}, {"nobody", 103}, {"b", 104}}, {"c", "never-queued"});
  EXPECT_EQ(101, a.metric().id());
  EXPECT_EQ(METRIC_REGISTERED, a.metric().state());
  EXPECT_EQ(104, b.metric().id());
  // An answer for a name that is no longer queued changes nothing: the withdrawn metric keeps id
  // 0, and it does not add to the registered count either.
  EXPECT_EQ(0, gone.metric().id());
  EXPECT_EQ(METRIC_NOT_REGISTERED, gone.metric().state());
  // A blacklisted metric leaves the queue but gets no id, hence two registered and none pending.
  EXPECT_EQ(METRIC_BLACKLISTED, c.metric().state());
  EXPECT_EQ(0, c.metric().id());
  EXPECT_EQ(2u, registry().registeredCount());
  EXPECT_EQ(0u, registry().pendingCount());
  EXPECT_FALSE(registry().hasPendingRegistrations());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          formatLog("registered metric a with id 101 (%1%)", hexId(&a.metric()))));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "blacklisted metric c"));
  EXPECT_FALSE(logger_.contains("blacklisted metric never-queued"));

  // Blacklisted names are refused silently from now on.
  logger_.clear();
  // The blacklist also takes names that were never queued here, so a first attempt with such a
  // name fails too.
  EXPECT_FALSE(registry().registerMetric(newDefinition(), "never-queued"));
  EXPECT_FALSE(registry().registerMetric(newDefinition(), "c"));
  EXPECT_TRUE(logger_.lines().empty());

  // Only registered metrics are uploaded.
  MetricDataRequest data;
  for (auto* d : {&a, &b, &c, &gone}) d->rollUp(data);
  // The entries are those of a and b, sent although no sample was added. The blacklisted and the
  // withdrawn metric add none.
  ASSERT_EQ(2, data.data_size());
}

TEST_F(MetricRegistryTest, UnansweredMetricsStayQueuedAndANameInBothListsIsRegisteredAndBlacklisted) {
  MetricDefinition& a = newDefinition();
  MetricDefinition& b = newDefinition();
  MetricDefinition& c = newDefinition();
  registry().registerMetric(a, "a");
  registry().registerMetric(b, "b");
  registry().registerMetric(c, "c");
  answer({{"a", 1}, {"b", 2}});
  EXPECT_EQ(std::vector<std::string>{"c"}, requestedNames());
  // The same answer registers and blacklists "c". The metric object keeps its id and registered
  // state, and the blacklist entry stops later attempts with that name.
  answer({{"c", 3}}, {"c"});
  EXPECT_EQ(3, c.metric().id());
  EXPECT_EQ(METRIC_REGISTERED, c.metric().state());
  EXPECT_TRUE(registry().isBlacklisted("c"));
  EXPECT_EQ(3u, registry().registeredCount());
}

TEST_F(MetricRegistryTest, CustomMetricLifecycle) {
  // The numbers are aggregator, time roll-up, cluster roll-up and hole handling, in that order.
  // Zero as a handle means that creation failed.
  const MetricHandle handle = registry().createMetric("Custom Metrics|Queue depth", 0, 2, 1, 0);
  ASSERT_NE(0u, handle);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Adding metric Custom Metrics|Queue depth with AVERAGE aggregator, CURRENT time rollup, "
                          "COLLECTIVE cluster rollup, RATE_COUNTER hole handling"));
  // This line names the metric by its type, "Average", and not by the name it was registered
  // under.
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Successfully created metric Average with internal id " + hexId(handle)));
  MetricRegistrationRequest request;
  registry().fillRegistrationRequest(request);
  ASSERT_EQ(1, request.metricstoregister_size());
  // The CURRENT time roll-up is logged under its own name but sent as "SUM".
  EXPECT_EQ("SUM", request.metricstoregister(0).timerolluptype());

  // A queued metric aggregates like any other.
  registry().reportMetric(handle, 7);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::TRACE, "Reporting metric value 7 to metric " + hexId(handle)));
  answer({{"Custom Metrics|Queue depth", 900}});
  registry().reportMetric(handle, -3);

  std::vector<MetricContainer*> containers;
  state_->collectMetricContainers(containers);
  ASSERT_EQ(1u, containers.size());
  MetricDataRequest data;
  containers[0]->reportMetrics(data);
  ASSERT_EQ(1, data.data_size());
  EXPECT_EQ(900, data.data(0).metricid());
  // The 7 reported while the metric was queued counts together with the -3 reported after
  // registration: the sum is 4 over two samples, and -3 is both the smallest and the latest value.
  EXPECT_EQ(4, data.data(0).sum());
  EXPECT_EQ(2, data.data(0).count());
  EXPECT_EQ(-3, data.data(0).min());
  EXPECT_EQ(-3, data.data(0).current());
  // Within its first five roll-ups an idle custom metric is still sent.
  containers[0]->reportMetrics(data);
  // Roll-ups append to the same message, so 2 is the total of the first entry and the idle one.
  EXPECT_EQ(2, data.data_size());

  // Deletion ends the registration and also removes the container, so nothing is left to upload.
  registry().deleteMetric(handle);
  EXPECT_EQ(0u, registry().registeredCount());
  containers.clear();
  state_->collectMetricContainers(containers);
  EXPECT_TRUE(containers.empty());

  logger_.clear();
  registry().deleteMetric(handle);
  registry().reportMetric(handle, 1);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::ERROR, "Attempting to delete nonexistent metric " + hexId(handle)));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::ERROR,
                          "Attempted to report data to an invalid metric with id " + hexId(handle)));
  // A stale handle costs one error line per call and has no other effect.
  EXPECT_EQ(2u, logger_.lines().size());

  // Handles are never reused, not even by the registry of a new agent state.
  const MetricHandle next = registry().createMetric("Custom Metrics|Queue depth", 2, 1, 0, 1);
  EXPECT_NE(0u, next);
  EXPECT_NE(handle, next);
  // The new state is built before the old one is destroyed. The handle made in the old registry
  // must be unknown here and must differ from the one this registry hands out next.
  state_ = std::make_unique<TestAgentState>(logger_);
  logger_.clear();
  registry().reportMetric(next, 1);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::ERROR,
                          "Attempted to report data to an invalid metric with id " + hexId(next)));
  const MetricHandle fresh = registry().createMetric("Custom Metrics|Queue depth", 2, 1, 0, 1);
  EXPECT_NE(next, fresh);
  EXPECT_NE(handle, fresh);
}

TEST_F(MetricRegistryTest, DeletingAQueuedCustomMetricRemovesItsRegistration) {
  const MetricHandle handle = registry().createMetric("Custom Metrics|a", 2, 1, 0, 1);
  ASSERT_EQ(1u, registry().pendingCount());
  registry().deleteMetric(handle);
  EXPECT_EQ(0u, registry().pendingCount());
  // An answer that arrives after the deletion finds no queued metric under this name, so nothing
  // is registered.
  answer({{"Custom Metrics|a", 5}});
  EXPECT_EQ(0u, registry().registeredCount());
}

TEST_F(MetricRegistryTest, RefusedCustomMetrics) {
  answer({}, {"Custom Metrics|bad"});
  setLimit("1");
  // Takes up the single place, so the limit is already reached for both cases below.
  ASSERT_NE(0u, registry().createMetric("Custom Metrics|ok", 2, 1, 0, 1));
  struct Case {
    const char* name;
    std::int32_t aggregator, time, cluster, hole;
    const char* adding;
    bool limitWarning;
  };
  // The blacklisted name gives no limit warning although the limit is reached, because the
  // blacklist is consulted first. In the second case numbers without a name are logged as digits.
  const Case cases[] = {
      {"Custom Metrics|bad", 2, 1, 0, 1,
       "Adding metric Custom Metrics|bad with SUM aggregator, SUM time rollup, INDIVIDUAL cluster rollup, "
       "REGULAR_COUNTER hole handling",
       false},
      {"Custom Metrics|over", 17, 9, -1, 4,
       "Adding metric Custom Metrics|over with 17 aggregator, 9 time rollup, -1 cluster rollup, 4 hole handling", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.clear();
    EXPECT_EQ(0u, registry().createMetric(c.name, c.aggregator, c.time, c.cluster, c.hole));
    EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, c.adding));
    EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN,
                            std::string("Unable to register metric ") + c.name +
                                ", attempting to report data to this metric will result in further warning messages"));
    EXPECT_EQ(c.limitWarning, logger_.contains("will not be registered as metric limit 1 reached"));
    EXPECT_FALSE(logger_.contains("Successfully created"));
  }
  std::vector<MetricContainer*> containers;
  state_->collectMetricContainers(containers);
  // The one container belongs to "Custom Metrics|ok"; refused metrics leave none behind.
  EXPECT_EQ(1u, containers.size());
}

TEST_F(MetricRegistryTest, LoggingFailuresDoNotChangeOutcomes) {
  // Every log call throws from here on, not just the next one, so each registry operation below
  // meets a failing logger.
  logger_.throwOnLog("broken sink", /*once=*/false);
  const MetricHandle handle = registry().createMetric("Custom Metrics|a", 0, 0, 0, 0);
  EXPECT_NE(0u, handle);
  EXPECT_TRUE(registry().registerMetric(newDefinition(), "b"));
  registry().reportMetric(handle, 1);
  registry().deleteMetric(handle);
  // Just "b" is still queued, since the custom metric was removed by its deletion.
  EXPECT_EQ(1u, registry().pendingCount());
  EXPECT_FALSE(logger_.errors().empty());
}

// Works without the fixture because the state has to end inside the test while the metrics live
// on.
TEST(MetricRegistryLifetimeTest, DestructionLogsQueuedMetricsAndLeavesThemAlone) {
  testing::CapturingLogger logger;
  auto sum = makeSum(logger);
  auto average = std::make_unique<MetricDefinition>(MetricTimeRollupType::AVERAGE, MetricClusterRollupType::INDIVIDUAL,
                                                    MetricHoleHandlingType::REGULAR_COUNTER,
                                                    MetricAggregatorType::AVERAGE, logger);
  {
    TestAgentState state(logger);
    ASSERT_TRUE(state.metricRegistry().registerMetric(*sum, "s"));
    ASSERT_TRUE(state.metricRegistry().registerMetric(*average, "a"));
    // Drops the lines from registration, so that the counts below cover the state's destruction at
    // the end of this block.
    logger.clear();
  }
  EXPECT_EQ(1u, logger.count("Removing unregistered metric Sum"));
  EXPECT_EQ(1u, logger.count("Removing unregistered metric Average"));
  // The registry does not own the metrics: it drops them from its queue, and they stay usable and
  // unregistered, with id 0.
  EXPECT_EQ(METRIC_NOT_REGISTERED, sum->metric().state());
  EXPECT_EQ(0, average->metric().id());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
