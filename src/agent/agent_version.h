#pragma once

#include <string>

namespace zent {
namespace agent {

// The agent version this library declares itself compatible with.
inline const std::string kCompatibleAgentVersion = "4.4.1.0";
// The version reported when none is given.
inline const std::string kUnknownAgentVersion = "0.0.0.0";

// The agent's version texts, built once from the version and the build sha.
class AgentVersion {
 public:
  AgentVersion(const std::string& version, const std::string& sha);

  // "<version> compatible with 4.4.1.0", followed by " SHA <sha>" when a sha
  // was given. The first configuration request carries it.
  const std::string& fullText() const { return fullText_; }
  // The version, or "0.0.0.0" when it was empty.
  const std::string& version() const { return version_; }
  // The sha as given, possibly empty.
  const std::string& sha() const { return sha_; }

 private:
  std::string fullText_;
  std::string version_;
  std::string sha_;
};

}  // namespace agent
}  // namespace zent
