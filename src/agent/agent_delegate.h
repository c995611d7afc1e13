#pragma once

#include <cstdint>

namespace zent {
namespace agent {

// The agent's callback interface towards its host. The binding implements it
// and forwards each call to the like-named function of the host's delegate
// object. Every call comes on the host's JavaScript thread.
class AgentDelegate {
 public:
  // The controller's clock minus the local clock, in milliseconds, has moved.
  virtual void timeSkewChanged(std::int64_t timeSkew) = 0;
  virtual void agentInitialized() = 0;
  virtual void startProcessSnapshot() = 0;
  // Called after the agent replaced its state.
  virtual void agentReset() = 0;
  virtual void agentDisabled() = 0;
  virtual ~AgentDelegate() = default;
};

}  // namespace agent
}  // namespace zent
