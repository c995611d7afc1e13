#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/logger.h"

namespace zent {
namespace agent {

// The monitored process and its host as the agent reports them when it
// registers the node. Gathered once per agent state; immutable afterwards.
class ProcessInfo : public Loggable {
 public:
  using EnvironmentPair = std::pair<std::string, std::string>;

  // Asks the operating system for everything. Throws std::system_error when
  // the host name cannot be read and a file-system error when the working
  // directory cannot; a failed address resolution is logged and left out.
  static ProcessInfo collect(Logger& logger);

  // Cleans an environment block ("NAME=value" entries, ending with a null):
  // entries without "=" are skipped, every byte outside 0x20..0x7E is removed
  // from name and value, and entries whose cleaned name is empty are skipped.
  static std::vector<EnvironmentPair> cleanEnvironment(const char* const* block);

  // The host's addresses without loopback ones; a resolver error is logged
  // as a warning and gives what was gathered before it.
  static std::vector<std::string> hostAddressesOf(Logger& logger, const std::string& host);

  const std::string& osName() const { return osName_; }
  const std::string& osArch() const { return osArch_; }
  const std::string& osVersion() const { return osVersion_; }
  const std::string& processId() const { return processId_; }
  const std::string& workingDirectory() const { return workingDirectory_; }
  const std::string& hostName() const { return hostName_; }
  const std::vector<EnvironmentPair>& environment() const { return environment_; }
  const std::string& containerSha() const { return containerSha_; }
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  explicit ProcessInfo(Logger& logger) : Loggable(logger) {}

  std::string osName_;
  std::string osArch_;
  std::string osVersion_;
  std::string processId_;
  std::string workingDirectory_;
  std::string hostName_;
  std::vector<EnvironmentPair> environment_;
  std::string containerSha_;
  std::vector<std::string> addresses_;
};

}  // namespace agent
}  // namespace zent
