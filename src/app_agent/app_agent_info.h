#pragma once

#include <map>
#include <string>

namespace zent {
namespace agent {

// Who the agent is, as the host configured it. The binding builds it; the
// application agent keeps its own copy, to which the node metadata is added.
struct AppAgentInfo {
  std::string appName;
  std::string tierName;
  std::string nodeName;
  std::string agentType;
  std::string agentKind;  // entry-point type of the default transaction ("NODEJS_WEB")
  bool reuseNode = false;
  std::string reuseNodePrefix;
  std::string uniqueHostId;  // empty when not configured
  std::map<std::string, std::string> metadata;  // node metadata, by name
  // Announced in the configuration request; the configuration answer applies
  // transaction match point (naming) rules and backend configuration rules
  // only when the matching flag is set.
  bool supportsTransactionMatchPointConfigV2 = false;
  bool supportsBackendConfigV2 = false;
};

}  // namespace agent
}  // namespace zent
