// Instance tracking against the real diagnostic registry: what a report does
// while tracking is off, before and after the controller's answer, how the
// cache of recent classes evicts and promotes, and what becomes of refused,
// unanswered and evicted classes.

#include "app_agent/diagnostics/instance_tracker.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/node_identity.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/metrics/diagnostic_metric.h"
#include "app_agent/snapshots/snapshot_manager_fixture.h"

namespace zent {
namespace agent {
namespace {

namespace objects = zentrovalis::pb::Agent::Objects;

const std::string kOff = "Instance tracking reported, but instance tracking is not enabled!";

class InstanceTrackerTest : public SnapshotManagerFixture {
 protected:
  InstanceTrackerTest()
      : registry_(std::make_unique<DiagnosticRegistry>(state_, session_, manager())),
        tracker_(std::make_unique<InstanceTracker>(state_, *registry_)) {
    state_.setInitialConfigUpdateReceived(true);
    state_.nodeIdentity().componentNodeId = 77;
  }

  void enable() { setProperty("enable-instance-monitoring", "1"); }

  void report(const std::vector<std::string>& names, std::int64_t count = 3, std::int64_t size = 40) {
    std::vector<InstanceRecord> records;
    for (const auto& name : names) records.push_back({true, name, count, size});
    tracker_->addInstanceData(records);
  }

  // The keys of the queued items, sent in an objects-registration request.
  std::vector<std::string> send() {
    objects::RegistrationRequest request;
    registry_->fillRegistrationRequest(*request.mutable_addstoregister());
    std::vector<std::string> sent;
    for (const auto& entry : request.addstoregister()) sent.push_back(entry.key());
    return sent;
  }
  // Answers the listed classes (id < 0: refused); the rest sent stay
  // unanswered.
  void respond(const std::vector<std::pair<std::string, std::int64_t>>& answers) {
    objects::RegistrationResponse response;
    auto* group = response.add_applicationdiagnosticdatagroups();
    group->set_type(static_cast<objects::ApplicationDiagnosticDataType>(kDiagnosticTypeTrackedObject));
    for (const auto& a : answers) {
      auto* entry = group->add_applicationdiagnosticdatas();
      entry->set_name(a.first);
      entry->set_id(a.second);
    }
    registry_->processRegistrationResponse(response.applicationdiagnosticdatagroups());
  }
  std::vector<std::string> exchange(const std::vector<std::pair<std::string, std::int64_t>>& answers) {
    auto sent = send();
    respond(answers);
    return sent;
  }

  // What the class's metrics hold this minute: instance-count and
  // shallow-size sums and samples.
  struct Recorded {
    std::int64_t countSum, sizeSum, samples;
    bool operator==(const Recorded& o) const {
      return countSum == o.countSum && sizeSum == o.sizeSum && samples == o.samples;
    }
  };
  Recorded recorded(const std::string& name) {
    DiagnosticData& item = registry_->registerTrackedObject(name, false);
    auto& metrics = dynamic_cast<metrics::TrackedObjectMetrics&>(item.metrics());
    zentrovalis::pb::Agent::Metric count, size;
    metrics.instanceCount().metric().fill(count);
    metrics.shallowSize().metric().fill(size);
    return {count.sum(), size.sum(), metrics.instanceCount().metric().count()};
  }

  // Reports each class, answers it registered, so the cache holds them in
  // this order.
  void cacheClasses(const std::vector<std::string>& names) {
    report(names);
    std::vector<std::pair<std::string, std::int64_t>> answers;
    std::int64_t id = 100;
    for (const auto& name : names) answers.push_back({name, id++});
    exchange(answers);
  }

  std::unique_ptr<DiagnosticRegistry> registry_;
  std::unique_ptr<InstanceTracker> tracker_;
};

TEST_F(InstanceTrackerTest, OffFirstReportAndAfterTheAnswer) {
  EXPECT_FALSE(tracker_->isEnabled());
  report({"Klass"});
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, kOff));
  EXPECT_TRUE(exchange({}).empty());

  enable();
  EXPECT_TRUE(tracker_->isEnabled());
  logger_.clear();
  report({"Klass"}, 3, 40);
  EXPECT_FALSE(logger_.contains(kOff));
  EXPECT_EQ(1u, tracker_->pendingSize());
  report({"Klass"}, 5, 50);  // pending: nothing happens
  EXPECT_EQ(std::vector<std::string>{"Klass"}, exchange({{"Klass", 12}}));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Instance tracking diagnostic registration succeeded for Klass"));
  EXPECT_EQ(0u, tracker_->pendingSize());
  EXPECT_EQ(std::vector<std::string>{"Klass"}, tracker_->cachedClasses());
  EXPECT_EQ((Recorded{0, 0, 0}), recorded("Klass"));

  report({"Klass"}, 4, 64);
  report({"Klass"}, 6, 36);
  EXPECT_EQ((Recorded{10, 100, 2}), recorded("Klass"));

  setProperty("enable-instance-monitoring", "0");
  logger_.clear();
  report({"Klass"}, 1, 1);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, kOff));
  EXPECT_EQ((Recorded{10, 100, 2}), recorded("Klass"));
}

// Twenty cached classes; the one reported again is promoted, a new class
// evicts the least recently used, and an evicted class, already registered,
// comes back into the cache and is recorded from its next report on.
TEST_F(InstanceTrackerTest, CacheLimitEvictionPromotionAndReturn) {
  enable();
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("C" + std::to_string(i));
  cacheClasses(names);
  ASSERT_EQ(names, tracker_->cachedClasses());

  report({"C0"}, 7, 70);
  EXPECT_EQ((Recorded{7, 70, 1}), recorded("C0"));
  report({"New"});
  EXPECT_EQ(19u, tracker_->cacheSize());
  EXPECT_EQ("C2", tracker_->cachedClasses().front());
  EXPECT_EQ("C0", tracker_->cachedClasses().back());
  EXPECT_EQ(1u, tracker_->pendingSize());
  exchange({{"New", 500}});
  EXPECT_EQ(20u, tracker_->cacheSize());
  EXPECT_EQ("New", tracker_->cachedClasses().back());

  // C1 was evicted while registered: no answer names it again.
  report({"C1"}, 9, 90);
  EXPECT_EQ(0u, tracker_->pendingSize());
  EXPECT_EQ(20u, tracker_->cacheSize());
  EXPECT_EQ("C3", tracker_->cachedClasses().front());
  EXPECT_EQ("C1", tracker_->cachedClasses().back());
  EXPECT_EQ((Recorded{0, 0, 0}), recorded("C1"));
  report({"C1"}, 2, 20);
  EXPECT_EQ((Recorded{2, 20, 1}), recorded("C1"));
  EXPECT_TRUE(exchange({}).empty());
}

// A refused or unanswered class is dropped from pending; its next report
// finds the refused item, which is not sent again, so it waits pending and is
// never recorded. A class the registry reported failed while it was only
// queued is ignored when its later success arrives, and is cached from its
// next report.
TEST_F(InstanceTrackerTest, RefusedUnansweredAndLateSuccess) {
  enable();
  report({"Refused", "Unanswered"});
  EXPECT_EQ(2u, exchange({{"Refused", -1}}).size());
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Instance tracking diagnostic registration failed for Refused"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Instance tracking diagnostic registration failed for Unanswered"));
  EXPECT_EQ(0u, tracker_->pendingSize());

  report({"Refused", "Unanswered", "Refused"});
  EXPECT_EQ(2u, tracker_->pendingSize());
  EXPECT_EQ(0u, tracker_->cacheSize());
  EXPECT_TRUE(send().empty());

  // Queued after a request went out, then named failed by that answer.
  report({"Early"});
  EXPECT_EQ(std::vector<std::string>{"Early"}, send());
  report({"Late"});
  respond({{"Early", 1}});
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Instance tracking diagnostic registration failed for Late"));
  EXPECT_EQ(std::vector<std::string>{"Early"}, tracker_->cachedClasses());
  logger_.clear();
  EXPECT_EQ(std::vector<std::string>{"Late"}, exchange({{"Late", 33}}));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Instance tracking diagnostic registration succeeded for Late"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Instance tracking has no pending class Late; ignored"));
  EXPECT_EQ(std::vector<std::string>{"Early"}, tracker_->cachedClasses());
  report({"Late"});
  report({"Late"}, 8, 80);
  EXPECT_EQ((std::vector<std::string>{"Early", "Late"}), tracker_->cachedClasses());
  EXPECT_EQ((Recorded{8, 80, 1}), recorded("Late"));
  EXPECT_EQ((Recorded{0, 0, 0}), recorded("Refused"));
}

// Destroyed first, the tracker takes itself off the registry: a later answer
// reaches no one.
TEST_F(InstanceTrackerTest, DestroyedTrackerHearsNothing) {
  enable();
  report({"Klass"});
  tracker_.reset();
  exchange({{"Klass", 4}});
  EXPECT_FALSE(logger_.contains("Instance tracking diagnostic registration"));
}

}  // namespace
}  // namespace agent
}  // namespace zent
