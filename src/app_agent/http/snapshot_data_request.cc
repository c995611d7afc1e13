/*
 * Packs the queued transaction and process snapshots into one upload, and uses the answer to keep
 * the agent's clock correction current. Identity, machine id and corrected time come from the
 * state when the request is constructed, so later changes to the session do not reach a request
 * already built.
 */
#include "app_agent/http/snapshot_data_request.h"

#include "agent/constants.h"
#include "agent/node_identity.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/snapshots/snapshot_manager.h"

namespace zent {
namespace agent {
namespace http {

namespace {
// Runs while the base class is being constructed, so it reads only the state and no member of the
// request.
std::string snapshotDataPath(const AppAgentState& state) {
  return "/controller/instance/" + state.controllerSession().machineId + "/snapshotdata_PB_2";
}
}  // namespace

SnapshotDataRequest::SnapshotDataRequest(AgentDelegate* delegate, const std::shared_ptr<AppAgentState>& state)
    : BaseProtobufRequest(delegate, state, "POST", snapshotDataPath(*state)) {
  AppAgentState& s = *state;
  request_.set_accountkey(s.controllerSession().accountKey);
  request_.set_nodeid(s.nodeIdentity().componentNodeId);
  request_.set_skewadjustedtimestamp(s.controllerSession().skewAdjustedTime());
  // Both queues are moved out rather than copied, so a second request built right afterwards
  // carries only snapshots queued in between.
  s.snapshotManager().moveQueuedSnapshots(*request_.mutable_rsds());
  s.snapshotManager().movePendingProcessSnapshots(*request_.mutable_psds());
  logRequestMessage("Snapshot data request:\n{%1%}");
}

const std::string& SnapshotDataRequest::name() const { return kRequestNameSnapshotData; }

// Valid only for an AppAgentControllerSession, as the downcast is not checked.
RequestSlot& SnapshotDataRequest::requestSlot(AgentControllerSession& session) {
  return static_cast<AppAgentControllerSession&>(session).snapshotDataSlot;
}

void SnapshotDataRequest::processResponse(AppAgentState& state,
                                          const zentrovalis::pb::Agent::SnapshotDataResponse& response) {
  // An answer without a controller timestamp leaves the skew as it was.
  state.controllerSession().updateTimeSkew(response.controllertimestamp(), delegate_);
}

}  // namespace http
}  // namespace agent
}  // namespace zent
