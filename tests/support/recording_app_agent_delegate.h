#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "app_agent/app_agent_delegate.h"
#include "support/recording_agent_delegate.h"

namespace zent {
namespace testing {

// An AppAgentDelegate that records the application agent's callbacks as
// well. The slow-snapshot record is thread-safe (the scheduler thread calls
// it).
class RecordingAppAgentDelegate : public agent::AppAgentDelegate {
 public:
  void timeSkewChanged(std::int64_t timeSkew) override { core.timeSkewChanged(timeSkew); }
  void agentInitialized() override { core.agentInitialized(); }
  void startProcessSnapshot() override { core.startProcessSnapshot(); }
  void agentReset() override { core.agentReset(); }
  void agentDisabled() override { core.agentDisabled(); }

  void businessTransactionDropped(agent::BusinessTransactionContext* context) override {
    dropped.push_back(context);
    if (onDropped) onDropped(context);
  }
  void namingRulesChanged() override { ++namingChanges; }
  void slowSnapshotStarted(agent::BusinessTransactionContext* context) override {
    std::lock_guard<std::mutex> lock(mutex_);
    slowSnapshots_.push_back(context);
  }

  std::vector<agent::BusinessTransactionContext*> slowSnapshots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slowSnapshots_;
  }

  RecordingAgentDelegate core;
  std::vector<agent::BusinessTransactionContext*> dropped;
  // Called after a dropped context is recorded, as the host's callback
  // would be (it may call back into the agent).
  std::function<void(agent::BusinessTransactionContext*)> onDropped;
  int namingChanges = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<agent::BusinessTransactionContext*> slowSnapshots_;
};

}  // namespace testing
}  // namespace zent
