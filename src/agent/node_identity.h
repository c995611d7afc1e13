#pragma once

#include <cstdint>
#include <string>

namespace zentrovalis {
namespace pb {
namespace Agent {
class AgentConfigRequest;
class AgentConfigResponse;
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

// The ids the controller assigned to this node at registration. The ids are -1
// until the first configuration answer brings them.
class NodeIdentity {
 public:
  std::int64_t applicationId = -1;
  std::int64_t componentId = -1;
  std::int64_t componentNodeId = -1;  // -1: not registered
  std::string accountGUID;
  std::string controllerGUID;

  // Copies every id the answer carries and returns true when one of them
  // differs from the stored value. Ids the answer lacks keep their values.
  bool update(const zentrovalis::pb::Agent::AgentConfigResponse& response);

  // Writes the application id (unless it is 0) and, once registered, the node
  // id into the configuration request. Returns true while the node is not
  // registered yet, so that the request carries what a first registration
  // needs.
  bool fillConfigRequest(zentrovalis::pb::Agent::AgentConfigRequest& request) const;
};

}  // namespace agent
}  // namespace zent
