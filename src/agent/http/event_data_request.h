#pragma once

#include <memory>
#include <string>

#include "AppAgentEventData.pb.h"
#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "agent/http/base_protobuf_request.h"

namespace zent {
namespace agent {
namespace http {

// Uploads the agent events: POST "/controller/instance/<machine id>/events_PB_2".
// Building it moves the event window into the registry's pending queue and
// copies the queue into the body; only a successful answer clears the queue,
// so events of a failed upload go out again with the next one.
class EventDataRequest : public BaseProtobufRequest<zentrovalis::pb::Agent::EventDataRequest,
                                                    zentrovalis::pb::Agent::EventDataResponse, AgentState> {
 public:
  EventDataRequest(AgentDelegate* delegate, const std::shared_ptr<AgentState>& state);

  const std::string& name() const override;

 protected:
  RequestSlot& requestSlot(AgentControllerSession& session) override { return session.eventDataSlot; }
  void onError(AgentControllerSession& session, std::int32_t httpStatus) override {}
  void onFailure(AgentControllerSession& session, const zentrovalis::pb::Agent::EventDataResponse& response) override {}
  void processResponse(AgentState& state, const zentrovalis::pb::Agent::EventDataResponse& response) override;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
