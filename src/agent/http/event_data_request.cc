/*
 * Builds the event upload from the agent state and, once the controller reports success, takes its
 * timestamp and empties the pending queue.
 */
#include "agent/http/event_data_request.h"

#include "agent/constants.h"
#include "agent/event_registry.h"
#include "agent/node_identity.h"

namespace zent {
namespace agent {
namespace http {

namespace {
std::string eventDataPath(const AgentState& state) {
  return "/controller/instance/" + state.controllerSession().machineId + "/events_PB_2";
}
}  // namespace

EventDataRequest::EventDataRequest(AgentDelegate* delegate, const std::shared_ptr<AgentState>& state)
    : BaseProtobufRequest(delegate, state, "POST", eventDataPath(*state)) {
  request_.set_nodeid(state->nodeIdentity().componentNodeId);
  request_.set_accountkey(state->controllerSession().accountKey);
  // Before the initial configuration the registry adds nothing, so the events message goes out
  // empty.
  state->eventRegistry().fillEventData(*request_.mutable_events());
  logRequestMessage("Event data request:\n{%1%}");
}

const std::string& EventDataRequest::name() const { return kRequestNameEventData; }

void EventDataRequest::processResponse(AgentState& state, const zentrovalis::pb::Agent::EventDataResponse& response) {
  state.controllerSession().updateTimeSkew(response.controllertimestamp(), delegate_);
  // Events added since this request was built are still in the registry's window, not in the
  // pending queue, so clearing the queue does not lose them.
  state.eventRegistry().clearReportedEvents();
}

}  // namespace http
}  // namespace agent
}  // namespace zent
