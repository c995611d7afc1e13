/*
 * Gathers what the agent's registries still want registered into one protobuf message, and hands
 * the sections of a successful answer back to the registries. The constructor does all the
 * gathering, so the message is complete before it is sent. The controller session supplies the
 * machine id for the path, the account key and the slot that holds the request. processResponse
 * touches the state only on success, since the error and failure hooks are empty.
 */
#include "app_agent/http/objects_registration_request.h"

#include "agent/constants.h"
#include "agent/node_identity.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/transactions/business_transaction_registry.h"

namespace zent {
namespace agent {
namespace http {

namespace {
// A free function because its result is an argument to the base constructor, when no member of the
// request exists yet. Machine id "42" gives "/controller/instance/42/btregistration_PB_2".
std::string registrationPath(const AppAgentState& state) {
  return "/controller/instance/" + state.controllerSession().machineId + "/btregistration_PB_2";
}
}  // namespace

ObjectsRegistrationRequest::ObjectsRegistrationRequest(AgentDelegate* delegate,
                                                       const std::shared_ptr<AppAgentState>& state)
    : BaseProtobufRequest(delegate, state, "POST", registrationPath(*state)) {
  AppAgentState& s = *state;
  request_.set_accountkey(s.controllerSession().accountKey);
  request_.set_nodeid(s.nodeIdentity().componentNodeId);
  s.backendRegistry().fillRegistrationRequest(*request_.mutable_backendstoregister());
  s.businessTransactionRegistry().collectTransactionsToRegister(*request_.mutable_transactionstoregister());
  s.diagnosticRegistry().fillRegistrationRequest(*request_.mutable_addstoregister());
  s.backendResolutionQueue().fillBackendsToResolve(*request_.mutable_backendstoresolve());
  // The federation registry gets the whole message rather than one field, once for its entities
  // and once for its backends.
  s.federationRegistry().fillEntitiesToRegister(request_);
  s.federationRegistry().fillBackendsToResolve(request_);
  // Logged last so that the text shows every section filled above.
  logRequestMessage("Object registration request:\n{%1%}");
}

const std::string& ObjectsRegistrationRequest::name() const { return kRequestNameObjectRegistration; }

// The cast is unchecked: the session passed in must really be an AppAgentControllerSession.
RequestSlot& ObjectsRegistrationRequest::requestSlot(AgentControllerSession& session) {
  return static_cast<AppAgentControllerSession&>(session).objectRegistrationSlot;
}

void ObjectsRegistrationRequest::processResponse(AppAgentState& state,
                                                 const zentrovalis::pb::Agent::Objects::RegistrationResponse& response) {
  // First, so that even an answer carrying nothing ends the phase in which
  // every call registers.
  state.setObjectsRegistered(true);
  // The transaction lists count only when the controller says it attempted
  // their registration.
  if (response.btregistrationattempted()) {
    state.businessTransactionRegistry().processRegistrationResponse(
        response.registeredtransactions(), response.invalidtransactions(), response.unregisteredtransactions());
  }
  // From here on nothing depends on the attempted flag; each registry is called even when its
  // lists are empty.
  state.diagnosticRegistry().processRegistrationResponse(response.applicationdiagnosticdatagroups());
  state.backendRegistry().processRegistrationResponse(response.resolvedbackends(), response.registeredbackends(),
                                                      response.unregisteredbackends(), response.invalidbackends());
  state.federationRegistry().onEntitiesRegistered(response.registeredmetadata());
  // The federated backends offered in this exchange are forgotten.
  state.federationRegistry().clearPendingBackends();
}

}  // namespace http
}  // namespace agent
}  // namespace zent
