#pragma once

#include <memory>
#include <string>

#include "AppAgentMetricRegistration.pb.h"
#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "agent/http/base_protobuf_request.h"

namespace zent {
namespace agent {

class Agent;

namespace http {

// Asks the controller for the ids of the metrics waiting for registration:
// PUT "/controller/rest/v1/appagent/<node id>/metrics". The waiting metrics
// stay queued until a successful answer gives them their ids or blacklists
// them; any other outcome leaves them for the next request.
class MetricRegistrationRequest
    : public BaseProtobufRequest<zentrovalis::pb::Agent::MetricRegistrationRequest,
                                 zentrovalis::pb::Agent::MetricRegistrationResponse, AgentState> {
 public:
  // Takes the agent's delegate; the body lists every waiting metric.
  MetricRegistrationRequest(Agent& agent, const std::shared_ptr<AgentState>& state);

  const std::string& name() const override;

 protected:
  RequestSlot& requestSlot(AgentControllerSession& session) override { return session.metricRegistrationSlot; }
  void onError(AgentControllerSession& session, std::int32_t httpStatus) override {}
  void onFailure(AgentControllerSession& session,
                 const zentrovalis::pb::Agent::MetricRegistrationResponse& response) override {}
  void processResponse(AgentState& state, const zentrovalis::pb::Agent::MetricRegistrationResponse& response) override;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
