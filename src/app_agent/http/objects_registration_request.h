#pragma once

#include <memory>
#include <string>

#include "AppAgentObjectsRegistration.pb.h"
#include "agent/http/base_protobuf_request.h"
#include "app_agent/app_agent_state.h"

namespace zent {
namespace agent {
namespace http {

// Reports every object the agent discovered that still lacks a controller
// identity: POST "/controller/instance/<machine id>/btregistration_PB_2".
// Building it is a hand-over: the diagnostic registry marks the items it puts
// in as sent, the resolution queue remembers the ids as sent and the
// federation registry counts one more offer per entity, whatever becomes of
// the request. Only a successful answer is applied; it ends the phase in
// which every call registers (objectsRegistered) before anything else.
class ObjectsRegistrationRequest
    : public BaseProtobufRequest<zentrovalis::pb::Agent::Objects::RegistrationRequest,
                                 zentrovalis::pb::Agent::Objects::RegistrationResponse, AppAgentState> {
 public:
  // The delegate is not used by this kind. The state must not be empty.
  ObjectsRegistrationRequest(AgentDelegate* delegate, const std::shared_ptr<AppAgentState>& state);

  const std::string& name() const override;

 protected:
  RequestSlot& requestSlot(AgentControllerSession& session) override;
  void onError(AgentControllerSession&, std::int32_t) override {}
  void onFailure(AgentControllerSession&, const zentrovalis::pb::Agent::Objects::RegistrationResponse&) override {}
  void processResponse(AppAgentState& state,
                       const zentrovalis::pb::Agent::Objects::RegistrationResponse& response) override;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
