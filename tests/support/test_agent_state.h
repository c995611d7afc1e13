#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "agent/metrics/metric_registry.h"

namespace zent {
namespace testing {

// A concrete agent state for tests of the agent core: its only metric
// containers are the metric registry's custom metrics. The session's clock is
// a settable number, so nothing depends on the wall clock.
class TestAgentState : public agent::AgentState {
 public:
  explicit TestAgentState(agent::Logger& logger,
                          std::unique_ptr<agent::http::AgentControllerSession> session =
                              std::make_unique<agent::http::AgentControllerSession>())
      : TestAgentState(logger, std::move(session), std::make_shared<std::int64_t>(1700000000000)) {}

  void collectMetricContainers(std::vector<agent::metrics::MetricContainer*>& containers) override {
    metricRegistry().collectMetricContainers(containers);
  }

  // The session's wall clock, in milliseconds since the Unix epoch.
  void setNow(std::int64_t millis) { *clock_ = millis; }

 private:
  TestAgentState(agent::Logger& logger, std::unique_ptr<agent::http::AgentControllerSession> session,
                 std::shared_ptr<std::int64_t> clock)
      : agent::AgentState(withClock(std::move(session), clock), logger), clock_(std::move(clock)) {}

  // The base needs the session's clock while it is built.
  static std::unique_ptr<agent::http::AgentControllerSession> withClock(
      std::unique_ptr<agent::http::AgentControllerSession> session, const std::shared_ptr<std::int64_t>& clock) {
    session->setClock([clock] { return *clock; });
    return session;
  }

  std::shared_ptr<std::int64_t> clock_;
};

}  // namespace testing
}  // namespace zent
