// The info points of the configuration answers: which containers exist after
// each answer, what the registry logs, and that a deleted info point gives
// its metrics back.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "app_agent/info_point_registry.h"
#include "app_agent/metrics/diagnostic_metric.h"
#include "app_agent/metrics/metric_family_fixture.h"

namespace zent {
namespace agent {
namespace {

using com::corvanthine::ee::dto::pb::InfoPointGathererConfigs;
using metrics::InfoPointMetrics;
using metrics::MetricContainer;

InfoPointGathererConfigs answer(const std::vector<std::int64_t>& ids) {
  InfoPointGathererConfigs configs;
  configs.set_timestamp(1);
  for (const std::int64_t id : ids) {
    auto* config = configs.add_infopointgathererconfigs();
    config->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    config->mutable_parent()->set_applicationid(3);
  }
  return configs;
}

class InfoPointRegistryTest : public metrics::MetricFamilyTest {
 protected:
  std::vector<std::int64_t> ids() const {
    std::vector<MetricContainer*> containers;
    infoPoints_.collectMetricContainers(containers);
    std::vector<std::int64_t> result;
    for (auto* container : containers) result.push_back(static_cast<InfoPointMetrics*>(container)->id());
    std::sort(result.begin(), result.end());
    return result;
  }
  std::vector<std::string> agentDebugLines() const {
    std::vector<std::string> texts;
    for (const auto& line : logger_.lines()) {
      if (line.channel == kChannelAgent && line.level == LogLevel::DEBUG) texts.push_back(line.text);
    }
    return texts;
  }

  InfoPointRegistry infoPoints_{logger_, registry()};
};

// Each case applies its answers in turn; the ids and the log lines are those
// after the last answer.
TEST_F(InfoPointRegistryTest, AnswersInTurn) {
  const struct {
    const char* name;
    std::vector<std::vector<std::int64_t>> answers;
    std::vector<std::int64_t> ids;
    std::vector<std::string> lastLines;
  } cases[] = {
      {"two created", {{7, 9}}, {7, 9}, {"Created info point with id 7", "Created info point with id 9"}},
      {"one kept, one deleted",
       {{7, 9}, {9}},
       {9},
       {"Deleting 1 info points that were absent from latest config.", "Deleting info point with id 7"}},
      {"kept, added and deleted at once",
       {{1, 2}, {2, 3}},
       {2, 3},
       {"Created info point with id 3", "Deleting 1 info points that were absent from latest config.",
        "Deleting info point with id 1"}},
      {"listed twice, made once", {{5, 5}}, {5}, {"Created info point with id 5"}},
      {"same answer again is silent", {{4, 8}, {8, 4}}, {4, 8}, {}},
      {"empty clears",
       {{7, 9}, {}},
       {},
       {"Received empty info point gatherer configs. Clearing info points.", "Clearing 2 info points"}},
      {"second empty is silent", {{7, 9}, {}, {}}, {}, {}},
      {"empty on an empty registry is silent", {{}}, {}, {}},
      {"id zero of an unfilled parent", {{0}}, {0}, {"Created info point with id 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    infoPoints_.clear();
    for (const auto& ids : c.answers) {
      logger_.clear();
      infoPoints_.update(answer(ids).infopointgathererconfigs());
    }
    EXPECT_EQ(c.ids, ids());
    EXPECT_EQ(c.lastLines, agentDebugLines());
  }
}

// A kept info point keeps its container and what it registered; a deleted one
// unregisters its metrics.
TEST_F(InfoPointRegistryTest, KeptContainerSurvivesDeletedOneUnregisters) {
  infoPoints_.update(answer({7, 9}).infopointgathererconfigs());
  InfoPointMetrics& nine = infoPoints_.getOrCreate(9);
  infoPoints_.getOrCreate(7).recordCall(10);
  nine.recordCall(20);
  answerAll();
  EXPECT_EQ(6u, registry().registeredCount());

  infoPoints_.update(answer({9}).infopointgathererconfigs());
  EXPECT_EQ(&nine, &infoPoints_.getOrCreate(9));
  EXPECT_TRUE(nine.registered());
  EXPECT_EQ(3u, registry().registeredCount());
  EXPECT_EQ(20, report(nine).at("BTM|IPs|IP:9|Average Response Time (ms)").sum());

  infoPoints_.update(answer({}).infopointgathererconfigs());
  EXPECT_EQ(0u, registry().registeredCount());
  EXPECT_TRUE(ids().empty());
}

// Removing an id that is not there reports the consistency check and changes
// nothing; a logger that throws does not stop an update.
TEST_F(InfoPointRegistryTest, MissingIdAndFailingLogger) {
  infoPoints_.getOrCreate(1);
  logger_.clear();
  infoPoints_.remove(2);
  EXPECT_TRUE(logger_.contains("Assertion \"(infoPoints_.find(infoPointId) != infoPoints_.end())\" failed"));
  EXPECT_FALSE(logger_.contains("Deleting info point with id 2"));
  EXPECT_EQ(std::vector<std::int64_t>{1}, ids());

  logger_.throwOnLog("logger failure", /*once=*/false);
  infoPoints_.update(answer({3}).infopointgathererconfigs());
  EXPECT_EQ(std::vector<std::int64_t>{3}, ids());
  EXPECT_FALSE(logger_.errors().empty());
}

}  // namespace
}  // namespace agent
}  // namespace zent
