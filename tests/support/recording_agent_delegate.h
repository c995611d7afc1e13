#pragma once

#include <cstdint>
#include <vector>

#include "agent/agent_delegate.h"

namespace zent {
namespace testing {

// An AgentDelegate that counts the callbacks and keeps every reported skew.
class RecordingAgentDelegate : public agent::AgentDelegate {
 public:
  void timeSkewChanged(std::int64_t timeSkew) override { skews.push_back(timeSkew); }
  void agentInitialized() override { ++initialized; }
  void startProcessSnapshot() override { ++processSnapshots; }
  void agentReset() override { ++resets; }
  void agentDisabled() override { ++disabled; }

  std::vector<std::int64_t> skews;
  int initialized = 0;
  int processSnapshots = 0;
  int resets = 0;
  int disabled = 0;
};

}  // namespace testing
}  // namespace zent
