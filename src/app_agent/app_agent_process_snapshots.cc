// The process-snapshot operations of the application agent: the host starts
// and hands over process snapshots, takes the controller's pending requests
// and links transaction snapshots to process snapshots; instance counts and
// the once-a-minute tick of the periodic snapshot timers come here too. All
// of it works on the current state.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "agent/guid.h"
#include "agent/log.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/diagnostics/instance_tracker.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_registry.h"

namespace zent {
namespace agent {

void AppAgent::startProcessSnapshot() { appAgentState()->snapshotManager().processSnapshotInProgress_ = true; }

bool AppAgent::getInstanceTrackingConfig() { return appAgentState()->instanceTracker().isEnabled(); }

void AppAgent::addInstanceData(const std::vector<InstanceRecord>& records) {
  appAgentState()->instanceTracker().addInstanceData(records);
}

void AppAgent::addProcessSnapshot(std::unique_ptr<ProcessSnapshotData> snapshot) {
  if (!snapshot) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing null process snapshot");
    return;
  }
  const auto state = appAgentState();
  SnapshotManager& manager = state->snapshotManager();
  manager.processSnapshotInProgress_ = false;
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Adding process snapshot %1%", hexId(snapshot.get()));
  state->businessTransactionRegistry().addProcessSnapshot(*snapshot->mutable_btcalls());
  manager.addProcessSnapshot(std::move(snapshot));
}

void AppAgent::addProcessSnapshotGuid(TransactionHandle handle, const std::string& guid) {
  static constexpr const char* kOperation = "addProcessSnapshotGuid";
  const auto context = lookupTransaction(handle, kOperation);
  if (!context) return;
  GuidBytes bytes;
  if (!parseGuid(guid, bytes)) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing invalid process snapshot guid {%1%} to %2%",
             outsideText(guid), kOperation);
    return;
  }
  // A text that parsed holds hexadecimal digits and hyphens only.
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Associating transaction %1% with process snapshot %2%",
           hexId(handle), guid);
  context->addProcessSnapshotGuid(bytes);
}

bool AppAgent::getUserProcessSnapshotRequest(std::int32_t& requestId, std::int32_t& captureTimeInSeconds) {
  std::int32_t id = 0;
  std::int32_t seconds = 0;
  if (!appAgentState()->snapshotManager().popProcessSnapshotRequest(id, seconds)) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "No pending process snapshot requests");
    return false;
  }
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Starting process snapshot request %1% for %2% seconds", id,
           seconds);
  requestId = id;
  captureTimeInSeconds = seconds;
  return true;
}

void AppAgent::updatePeriodicSnapshotTimers() {
  appAgentState()->businessTransactionRegistry().updatePeriodicSnapshotTimers();
}

}  // namespace agent
}  // namespace zent
