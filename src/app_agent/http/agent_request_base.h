#pragma once

#include <memory>

namespace zent {
namespace agent {

class AppAgentState;

namespace http {

// Base of the request kinds without a protobuf answer: the weak reference to
// the application agent state the request was made for. A user that finds the
// state gone logs WARN "Attempting to access invalid agent state" on channel
// "protobuf" and does nothing else with the answer.
class AgentRequestBase {
 public:
  explicit AgentRequestBase(std::weak_ptr<AppAgentState> appAgentState)
      : appAgentState_(std::move(appAgentState)) {}

  // A shared reference to the state, or empty when it no longer exists.
  std::shared_ptr<AppAgentState> lockAppAgentState() const { return appAgentState_.lock(); }

 private:
  std::weak_ptr<AppAgentState> appAgentState_;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
