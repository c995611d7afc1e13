// The containers of diagnostic data items and info points: when they
// register, under which names and in which order, what they report and what
// destruction gives back.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_agent/metrics/diagnostic_metric.h"
#include "metric_family_fixture.h"

namespace zent {
namespace agent {
namespace metrics {
namespace {

using testing::FakeDiagnosticData;

const std::string kDiagnosticHead = "BTM|Application Diagnostic Data|";

class DiagnosticMetricTest : public MetricFamilyTest {
 protected:
  std::vector<std::string> consistencyLines() const {
    std::vector<std::string> lines;
    for (const auto& line : logger_.lines()) {
      if (line.text.find("Unhandled diagnostic type") != std::string::npos) lines.push_back(line.text);
    }
    return lines;
  }
};

TEST_F(DiagnosticMetricTest, TypeWords) {
  const struct {
    DiagnosticDataType type;
    const char* word;
  } cases[] = {{DiagnosticDataType::ERROR, "Error"},
               {DiagnosticDataType::TRACKED_OBJECT, "OIT"},
               {DiagnosticDataType::SERVICE_ENDPOINT, "SEP"}};
  EXPECT_EQ(3u, diagnosticTypeToString.size());
  for (const auto& c : cases) EXPECT_EQ(c.word, diagnosticTypeToString.at(c.type));
}

// The first recordErrors with a positive id registers the errors metric under
// the type's word.
TEST_F(DiagnosticMetricTest, ErrorsPathForEachTypeWord) {
  const struct {
    DiagnosticDataType type;
    std::int64_t id;
    std::string name;
  } cases[] = {
      {DiagnosticDataType::ERROR, 42, kDiagnosticHead + "Error:42|Errors per Minute"},
      {DiagnosticDataType::SERVICE_ENDPOINT, 7, kDiagnosticHead + "SEP:7|Errors per Minute"},
      {DiagnosticDataType::ERROR, 5000000000LL, kDiagnosticHead + "Error:5000000000|Errors per Minute"},
      {DiagnosticDataType::ERROR, 1, kDiagnosticHead + "Error:1|Errors per Minute"},
  };
  for (const auto& c : cases) {
    forgetOffers();
    FakeDiagnosticData item(c.type, c.id);
    auto metrics = makeDiagnosticMetric(registry(), item);
    EXPECT_EQ(nullptr, dynamic_cast<TrackedObjectMetrics*>(metrics.get()));
    EXPECT_FALSE(metrics->registered());
    metrics->recordErrors(1);
    EXPECT_TRUE(metrics->registered());
    EXPECT_EQ(std::vector<std::string>{c.name}, offeredNames());
  }
}

// Three registrations in order, and a report of only the two instance
// metrics; destruction returns all three.
TEST_F(DiagnosticMetricTest, TrackedObjectRegistersThreeReportsTwo) {
  FakeDiagnosticData item(DiagnosticDataType::TRACKED_OBJECT, 9);
  auto metrics = makeDiagnosticMetric(registry(), item);
  auto* tracked = dynamic_cast<TrackedObjectMetrics*>(metrics.get());
  ASSERT_NE(nullptr, tracked);

  tracked->record(120, 4096);
  const std::string tracked9 = kDiagnosticHead + "Tracked Object:9|";
  EXPECT_EQ((std::vector<std::string>{kDiagnosticHead + "OIT:9|Errors per Minute", tracked9 + "Instance Count",
                                      tracked9 + "Shallow Size"}),
            offeredNames());
  tracked->recordErrors(2);
  answerAll();

  auto records = report(*tracked);
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(120, records.at(tracked9 + "Instance Count").sum());
  EXPECT_EQ(4096, records.at(tracked9 + "Shallow Size").sum());

  // A registered container sends its metrics for an empty minute too.
  EXPECT_EQ(2u, report(*tracked).size());

  EXPECT_EQ(3u, registry().registeredCount());
  metrics.reset();
  EXPECT_EQ(0u, registry().registeredCount());
}

// Ids that are not positive, or no id at all, never register; records still
// reach the unregistered metrics.
TEST_F(DiagnosticMetricTest, OnlyPositiveIdsRegister) {
  struct Case {
    DiagnosticDataType type;
    bool hasId;
    std::int64_t id;
  };
  const Case cases[] = {{DiagnosticDataType::ERROR, true, -3},
                        {DiagnosticDataType::ERROR, true, 0},
                        {DiagnosticDataType::ERROR, false, 0},
                        {DiagnosticDataType::TRACKED_OBJECT, true, -3},
                        {DiagnosticDataType::TRACKED_OBJECT, false, 0}};
  for (const auto& c : cases) {
    FakeDiagnosticData item(c.type);
    item.hasId = c.hasId;
    item.id = c.id;
    auto metrics = makeDiagnosticMetric(registry(), item);
    metrics->recordErrors(3);
    if (auto* tracked = dynamic_cast<TrackedObjectMetrics*>(metrics.get())) {
      tracked->record(5, 50);
      EXPECT_EQ(1, tracked->instanceCount().metric().sampleCount());
    }
    EXPECT_FALSE(metrics->registered()) << c.id;
    EXPECT_EQ(1, metrics->errors().metric().sampleCount());
  }
  EXPECT_TRUE(offeredNames().empty());
  EXPECT_TRUE(queuedNames().empty());
}

// recordErrors(n) is one sample of value n.
TEST_F(DiagnosticMetricTest, RecordErrorsAddsOneSampleOfItsCount) {
  FakeDiagnosticData item(DiagnosticDataType::ERROR, 42);
  DiagnosticMetric metrics(registry(), item);
  metrics.recordErrors(3);
  metrics.recordErrors(2);
  EXPECT_EQ(2, metrics.errors().metric().sampleCount());
  answerAll();
  auto records = report(metrics);
  EXPECT_EQ(5, records.at(kDiagnosticHead + "Error:42|Errors per Minute").sum());
}

// A type without a word: one consistency line, nothing registered, and no
// second attempt; the records go on, and destruction is quiet.
TEST_F(DiagnosticMetricTest, TypeWithoutWordRegistersNothingOnce) {
  for (const DiagnosticDataType type : {DiagnosticDataType::STACK_TRACE, static_cast<DiagnosticDataType>(99)}) {
    logger_.clear();
    FakeDiagnosticData item(type, 11);
    {
      auto metrics = makeDiagnosticMetric(registry(), item);
      metrics->recordErrors(1);
      EXPECT_TRUE(metrics->registered());
      metrics->recordErrors(1);
      EXPECT_EQ(2, metrics->errors().metric().sampleCount());
      EXPECT_TRUE(queuedNames().empty());
      const auto lines = consistencyLines();
      ASSERT_EQ(1u, lines.size());
      EXPECT_NE(std::string::npos, lines[0].find("diagnosticTypeToString.count(type) > 0")) << lines[0];
    }
    EXPECT_TRUE(queuedNames().empty());
  }
}

// Destroying an item's container unregisters its metrics, queued or
// registered.
TEST_F(DiagnosticMetricTest, DestructionUnregisters) {
  FakeDiagnosticData queuedItem(DiagnosticDataType::ERROR, 1);
  FakeDiagnosticData registeredItem(DiagnosticDataType::SERVICE_ENDPOINT, 2);
  auto queued = makeDiagnosticMetric(registry(), queuedItem);
  auto registered = makeDiagnosticMetric(registry(), registeredItem);
  registered->recordErrors(1);
  answerAll();
  queued->recordErrors(1);
  EXPECT_EQ(std::set<std::string>{kDiagnosticHead + "Error:1|Errors per Minute"}, queuedNames());

  EXPECT_EQ(1u, registry().registeredCount());

  queued.reset();
  EXPECT_EQ(0u, registry().pendingCount());
  registered.reset();
  EXPECT_EQ(0u, registry().registeredCount());
}

// Three paths once something records; nothing sent for an empty minute;
// nothing registered while nothing records; destruction unregisters.
TEST_F(DiagnosticMetricTest, InfoPointPathsAndEmptyMinutes) {
  InfoPointMetrics idle(registry(), 13);
  auto metrics = std::make_unique<InfoPointMetrics>(registry(), 12);
  const std::string prefix = "BTM|IPs|IP:12|";
  EXPECT_EQ(prefix, metrics->metricNamePrefix());
  EXPECT_FALSE(metrics->registered());

  metrics->recordCall(30);
  metrics->recordErrors(1);
  EXPECT_EQ((std::vector<std::string>{prefix + "Calls per Minute", prefix + "Errors per Minute",
                                      prefix + "Average Response Time (ms)"}),
            offeredNames());
  answerAll();
  auto records = report(*metrics);
  EXPECT_EQ(3u, records.size());
  EXPECT_EQ(30, records.at(prefix + "Average Response Time (ms)").sum());
  EXPECT_TRUE(report(*metrics).empty());
  EXPECT_FALSE(idle.registered());
  EXPECT_TRUE(report(idle).empty());

  EXPECT_EQ(3u, registry().registeredCount());
  metrics.reset();
  EXPECT_EQ(0u, registry().registeredCount());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
