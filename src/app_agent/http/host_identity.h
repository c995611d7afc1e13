#pragma once

#include <string>

namespace zentrovalis {
namespace pb {
namespace Agent {
class AgentConfigRequest;
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

struct AppAgentInfo;
class DataFilterSet;
class Logger;
class ProcessInfo;

namespace http {

// What the first registration of a node tells the controller about its host
// and process. Nothing here is sent once the node has its id.

// The host identity: the configured "uniqueHostId", else the environment
// variable "UNIQUE_HOST_ID" (read now, also when empty), else the container
// id, else the host name. The choice is logged at DEBUG on channel "agent".
std::string uniqueHostId(const AppAgentInfo& info, const ProcessInfo& process, Logger& logger);

// Operating system pairs ("os.name", "os.arch", "os.version"), install
// directory, process id, the host's addresses and the environment, each value
// through the environment-variable filter.
void addMachineInfo(zentrovalis::pb::Agent::AgentConfigRequest& request, const ProcessInfo& process,
                    const DataFilterSet& filters);

}  // namespace http
}  // namespace agent
}  // namespace zent
