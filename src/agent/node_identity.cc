/*
 * Carries the controller's ids both ways: answers are merged into the stored ids, and
 * configuration requests are filled from them. The stored node id decides whether a request counts
 * as a first registration.
 */
#include "agent/node_identity.h"

#include "AppAgentConfigRequest.pb.h"

namespace zent {
namespace agent {

namespace {
// An absent field reads as its default, which would replace a stored id without the presence test.
// changed is only ever set, so it accumulates over several calls.
template <typename T>
void take(bool present, const T& value, T& stored, bool& changed) {
  if (present && value != stored) {
    stored = value;
    changed = true;
  }
}
}  // namespace

bool NodeIdentity::update(const zentrovalis::pb::Agent::AgentConfigResponse& response) {
  bool changed = false;
  take(response.has_applicationid(), static_cast<std::int64_t>(response.applicationid()), applicationId, changed);
  take(response.has_componentid(), static_cast<std::int64_t>(response.componentid()), componentId, changed);
  take(response.has_componentnodeid(), static_cast<std::int64_t>(response.componentnodeid()), componentNodeId,
       changed);
  take(response.has_accountguid(), response.accountguid(), accountGUID, changed);
  take(response.has_controllerguid(), response.controllerguid(), controllerGUID, changed);
  return changed;
}

bool NodeIdentity::fillConfigRequest(zentrovalis::pb::Agent::AgentConfigRequest& request) const {
  if (applicationId != 0) request.set_applicationid(applicationId);
  if (componentNodeId != -1) {
    request.set_nodeid(componentNodeId);
    return false;
  }
  return true;
}

}  // namespace agent
}  // namespace zent
