#pragma once

#include <memory>

#include "agent/http/agent_controller_session.h"
#include "agent/logger.h"

namespace zent {
namespace testing {

// The least a request kind needs of an agent state: its logger and its
// controller session. Lets the request machinery be tested without the full
// agent state.
class FakeAgentState {
 public:
  explicit FakeAgentState(agent::Logger& logger) : logger_(&logger) {}

  agent::Logger& logger() const { return *logger_; }
  agent::http::AgentControllerSession& controllerSession() { return session_; }

 private:
  agent::Logger* logger_;
  agent::http::AgentControllerSession session_;
};

}  // namespace testing
}  // namespace zent
