/*
 * Composes the agent's version texts.
 */
#include "agent/agent_version.h"

namespace zent {
namespace agent {

AgentVersion::AgentVersion(const std::string& version, const std::string& sha)
    : version_(version.empty() ? kUnknownAgentVersion : version), sha_(sha) {
  fullText_ = version_ + " compatible with " + kCompatibleAgentVersion;
  if (!sha_.empty()) fullText_ += " SHA " + sha_;
}

}  // namespace agent
}  // namespace zent
