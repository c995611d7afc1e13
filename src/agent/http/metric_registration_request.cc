/*
 * Carries the registry's waiting metrics to the controller and hands the answer back to the same
 * registry, which keeps all registration state; the request itself holds only the message.
 */
#include "agent/http/metric_registration_request.h"

#include "agent/agent.h"
#include "agent/constants.h"
#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"

namespace zent {
namespace agent {
namespace http {

namespace {
std::string registrationPath(const AgentState& state) {
  // The node id becomes part of the path while the request is being constructed, so the identity
  // must already hold it by then.
  return "/controller/rest/v1/appagent/" + std::to_string(state.nodeIdentity().componentNodeId) + "/metrics";
}
}  // namespace

MetricRegistrationRequest::MetricRegistrationRequest(Agent& agent, const std::shared_ptr<AgentState>& state)
    : BaseProtobufRequest(agent.delegate(), state, "PUT", registrationPath(*state)) {
  request_.set_accountkey(state->controllerSession().accountKey);
  // Filled in before the log call below, so that the logged message includes the metrics.
  state->metricRegistry().fillRegistrationRequest(request_);
  logRequestMessage("Metric registration request:\n{%1%}");
}

const std::string& MetricRegistrationRequest::name() const { return kRequestNameMetricRegistration; }

void MetricRegistrationRequest::processResponse(AgentState& state,
                                                const zentrovalis::pb::Agent::MetricRegistrationResponse& response) {
  state.metricRegistry().processRegistrationResponse(response);
}

}  // namespace http
}  // namespace agent
}  // namespace zent
