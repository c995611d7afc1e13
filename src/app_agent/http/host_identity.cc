/*
 * Gathers what identifies a host and its process for registration. uniqueHostId tries its sources
 * in order of precedence and returns at the first one that applies, logging which it was;
 * addMachineInfo copies process details into the caller's protobuf message. Neither function keeps
 * state between calls.
 */
#include "app_agent/http/host_identity.h"

#include <cstdlib>

#include "AppAgentConfigRequest.pb.h"
#include "Common.pb.h"
#include "agent/log.h"
#include "agent/process_info.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/data_filter_set.h"

namespace zent {
namespace agent {
namespace http {

std::string uniqueHostId(const AppAgentInfo& info, const ProcessInfo& process, Logger& logger) {
  if (!info.uniqueHostId.empty()) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::DEBUG, "UniquehostID from config options is %1%", info.uniqueHostId);
    return info.uniqueHostId;
  }
  if (const char* fromEnvironment = std::getenv("UNIQUE_HOST_ID")) {
    // Copied at once, because a later change to the environment may invalidate the pointer getenv
    // returned.
    std::string id = fromEnvironment;
    ZENT_LOG(logger, kChannelAgent, LogLevel::DEBUG, "UniquehostID from getenv is %1%", id);
    return id;
  }
  if (!process.containerSha().empty()) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::DEBUG, "Using container sha %1% as UniquehostID",
             process.containerSha());
    return process.containerSha();
  }
  ZENT_LOG(logger, kChannelAgent, LogLevel::DEBUG, "UniquehostID from OSInfo is %1%", process.hostName());
  return process.hostName();
}

// Repeated fields are appended to, not replaced: a second call on the same request would double
// the pairs, addresses and variables.
void addMachineInfo(zentrovalis::pb::Agent::AgentConfigRequest& request, const ProcessInfo& process,
                    const DataFilterSet& filters) {
  const std::pair<const char*, const std::string*> os[] = {
      {"os.name", &process.osName()}, {"os.arch", &process.osArch()}, {"os.version", &process.osVersion()}};
  for (const auto& entry : os) {
    auto* pair = request.add_machineinfo();
    pair->set_name(entry.first);
    pair->set_value(*entry.second);
  }
  request.set_installdir(process.workingDirectory());
  request.set_processid(process.processId());
  for (const std::string& address : process.addresses()) request.add_ipaddresses(address);
  for (const auto& variable : process.environment()) {
    auto* pair = request.add_environmentvariables();
    pair->set_name(variable.first);
    // The filter gets the name along with the value, so it can decide by either; the name itself
    // is sent unfiltered.
    pair->set_value(filters.filterEnvVar(variable.first, variable.second));
  }
}

}  // namespace http
}  // namespace agent
}  // namespace zent
