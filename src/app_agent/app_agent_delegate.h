#pragma once

#include "agent/agent_delegate.h"

namespace zent {
namespace agent {

class BusinessTransactionContext;

// The application agent's callbacks towards its host, beyond the agent core's.
// Every call comes on the JavaScript thread, except slowSnapshotStarted.
class AppAgentDelegate : public AgentDelegate {
 public:
  // The context store's purge gave up this context (the address JavaScript
  // holds as the transaction's handle).
  virtual void businessTransactionDropped(BusinessTransactionContext* context) = 0;
  // A naming configuration that changed the rules was applied.
  virtual void namingRulesChanged() {}
  // An in-flight slow snapshot started on this context. Called on the
  // scheduler thread, by the slow-request timer.
  virtual void slowSnapshotStarted(BusinessTransactionContext* context) {}
};

}  // namespace agent
}  // namespace zent
