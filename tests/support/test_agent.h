#pragma once

#include <memory>
#include <utility>

#include "agent/agent.h"
#include "support/capturing_logger.h"
#include "support/test_agent_state.h"

namespace zent {
namespace testing {

// A concrete agent over TestAgentState: it builds its first state in its
// constructor and a fresh one on every reset, as the application agent does.
// The agent owns its logger; the test reads it through capturingLogger().
class TestAgent : public agent::Agent {
 public:
  TestAgent(agent::AgentDelegate* delegate, agent::HTTPDelegate& http,
            std::unique_ptr<CapturingLogger> logger = std::make_unique<CapturingLogger>(),
            const std::string& version = "4.5.23.0", const std::string& sha = std::string())
      : Agent(delegate, http, std::move(logger), version, sha),
        logger_(static_cast<CapturingLogger*>(&Agent::logger())) {
    setState(std::make_shared<TestAgentState>(*logger_));
  }

  void updateConfig() override { ++configPolls; }
  void resetAgentState() override { resetState(std::make_shared<TestAgentState>(*logger_)); }

  CapturingLogger& capturingLogger() const { return *logger_; }
  TestAgentState& testState() const { return static_cast<TestAgentState&>(*state()); }

  int configPolls = 0;

 private:
  CapturingLogger* logger_;
};

}  // namespace testing
}  // namespace zent
