#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app_agent/app_agent.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/app_agent_state.h"
#include "support/capturing_logger.h"

namespace zent {
namespace testing {

// The agent information of the application agent tests.
inline agent::AppAgentInfo testAppAgentInfo() {
  agent::AppAgentInfo info;
  info.appName = "shop";
  info.tierName = "checkout";
  info.nodeName = "node-1";
  info.agentType = "NODEJS_APP_AGENT";
  info.agentKind = "NODEJS_WEB";
  return info;
}

// The application agent with a capturing logger. The agent owns its logger;
// the test reads it through capturingLogger().
class TestAppAgent : public agent::AppAgent {
 public:
  TestAppAgent(agent::AppAgentDelegate& delegate, agent::HTTPDelegate& http,
               const agent::AppAgentInfo& info = testAppAgentInfo(),
               std::unique_ptr<CapturingLogger> logger = std::make_unique<CapturingLogger>())
      : AppAgent(delegate, info, http, std::move(logger), "4.5.23.0", std::string()),
        logger_(static_cast<CapturingLogger*>(&Agent::logger())) {}

  CapturingLogger& capturingLogger() const { return *logger_; }

 private:
  CapturingLogger* logger_;
};

}  // namespace testing
}  // namespace zent
