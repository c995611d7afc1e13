#pragma once

// A real agent state and metric registry for the application metric
// families, with helpers to read what the containers registered (in the
// order they offered it), to answer the registration, and to read what a
// container reports.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/metrics/metric_container.h"
#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"
#include "support/capturing_logger.h"
#include "support/metric_source_fakes.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {
namespace metrics {

class MetricFamilyTest : public ::testing::Test {
 protected:
  MetricRegistry& registry() { return state_->metricRegistry(); }

  // The first configuration answer: the node's component id, and the flag
  // that lets application and tier metrics register.
  void configure(std::int64_t componentId = 7) {
    state_->nodeIdentity().componentId = componentId;
    state_->setInitialConfigUpdateReceived(true);
  }
  void setComponentId(std::int64_t componentId) { state_->nodeIdentity().componentId = componentId; }

  // Names offered to the registry and queued, in the order they were offered.
  std::vector<std::string> offeredNames() const {
    static const std::string kQueued = " will be registered in next metric registration update";
    std::vector<std::string> names;
    for (const auto& line : logger_.lines()) {
      const auto end = line.text.rfind(kQueued);
      if (line.text.compare(0, 7, "Metric ") != 0 || end == std::string::npos) continue;
      const auto object = line.text.rfind(" (", end);
      names.push_back(line.text.substr(7, object - 7));
    }
    return names;
  }
  void forgetOffers() { logger_.clear(); }

  // What the registry has queued now.
  std::set<std::string> queuedNames() {
    zentrovalis::pb::Agent::MetricRegistrationRequest request;
    registry().fillRegistrationRequest(request);
    std::set<std::string> names;
    for (const auto& identifier : request.metricstoregister()) names.insert(identifier.name());
    return names;
  }

  // Registers every queued metric with a fresh id.
  void answerAll() {
    zentrovalis::pb::Agent::MetricRegistrationResponse response;
    for (const auto& name : queuedNames()) {
      auto* entry = response.add_registeredmetrics();
      entry->set_name(name);
      entry->set_id(nextId_);
      ids_[nextId_++] = name;
    }
    registry().processRegistrationResponse(response);
  }

  // What the container reports now, by metric name (only registered metrics
  // make records).
  std::map<std::string, zentrovalis::pb::Agent::Metric> report(MetricContainer& container) {
    zentrovalis::pb::Agent::MetricDataRequest request;
    container.reportMetrics(request);
    std::map<std::string, zentrovalis::pb::Agent::Metric> records;
    for (const auto& record : request.data()) records[ids_.at(record.metricid())] = record;
    return records;
  }

  testing::CapturingLogger logger_;
  std::unique_ptr<testing::TestAgentState> state_ = std::make_unique<testing::TestAgentState>(logger_);

 private:
  std::int64_t nextId_ = 100;
  std::map<std::int64_t, std::string> ids_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
