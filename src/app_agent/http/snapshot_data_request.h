#pragma once

#include <memory>
#include <string>

#include "AppAgentSnapshotData.pb.h"
#include "agent/http/base_protobuf_request.h"
#include "app_agent/app_agent_state.h"

namespace zent {
namespace agent {
namespace http {

// Ships the transaction and process snapshots queued since the last upload,
// stamped with the controller-corrected time of construction: POST
// "/controller/instance/<machine id>/snapshotdata_PB_2". Building it empties
// the snapshot manager's queues; the snapshots are dropped whatever the
// outcome. A successful answer refreshes the time skew.
class SnapshotDataRequest : public BaseProtobufRequest<zentrovalis::pb::Agent::SnapshotDataRequest,
                                                       zentrovalis::pb::Agent::SnapshotDataResponse, AppAgentState> {
 public:
  // The delegate hears of time skew changes. The state must not be empty.
  SnapshotDataRequest(AgentDelegate* delegate, const std::shared_ptr<AppAgentState>& state);

  const std::string& name() const override;

 protected:
  RequestSlot& requestSlot(AgentControllerSession& session) override;
  void onError(AgentControllerSession&, std::int32_t) override {}
  void onFailure(AgentControllerSession&, const zentrovalis::pb::Agent::SnapshotDataResponse&) override {}
  void processResponse(AppAgentState& state, const zentrovalis::pb::Agent::SnapshotDataResponse& response) override;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
