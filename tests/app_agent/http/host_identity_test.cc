/*
 * Checks how the agent identifies its host and describes its machine in a configuration request.
 * The host id comes from the first source that applies, and the tests steer that choice through
 * the agent's configuration and an environment variable. The machine data is compared field by
 * field with a snapshot of the running process, whose environment values pass through the data
 * filters on their way into the request.
 */
#include "app_agent/http/host_identity.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "Common.pb.h"
#include "agent/process_info.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/data_filter_set.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace http {
namespace {

using testing::CapturingLogger;

// Sets or unsets UNIQUE_HOST_ID for one test and restores it afterwards.
class ScopedHostIdVariable {
 public:
  explicit ScopedHostIdVariable(const char* value) {
    // The old value is copied because the pointer from getenv may become invalid once the variable
    // is changed.
    if (const char* old = std::getenv("UNIQUE_HOST_ID")) saved_ = std::make_unique<std::string>(old);
    if (value) ::setenv("UNIQUE_HOST_ID", value, 1);
    else ::unsetenv("UNIQUE_HOST_ID");
  }
  ~ScopedHostIdVariable() {
    if (saved_) ::setenv("UNIQUE_HOST_ID", saved_->c_str(), 1);
    else ::unsetenv("UNIQUE_HOST_ID");
  }

 private:
  // Null means the variable was not set before, which differs from a variable set to an empty
  // string.
  std::unique_ptr<std::string> saved_;
};

TEST(HostIdentityTest, TheFirstSourceThatAppliesWins) {
  CapturingLogger logger;
  const ProcessInfo process = ProcessInfo::collect(logger);
  // The table has no case for a process with a container id, so the test stops if one is found.
  ASSERT_TRUE(process.containerSha().empty());
  struct Case {
    std::string configured;
    const char* variable;  // null: unset
    std::string want;
    std::string line;
  };
  // Empty means different things by source: an empty configured id is passed over, but a variable
  // set to an empty string still wins and gives an empty id. Only an unset variable leads on to
  // the host name.
  const Case cases[] = {
      {"configured-id", "from-env", "configured-id", "UniquehostID from config options is configured-id"},
      {"", "from-env", "from-env", "UniquehostID from getenv is from-env"},
      {"", "", "", "UniquehostID from getenv is "},
      {"", nullptr, process.hostName(), "UniquehostID from OSInfo is " + process.hostName()},
  };
  for (const Case& c : cases) {
    ScopedHostIdVariable variable(c.variable);
    AppAgentInfo info;
    info.uniqueHostId = c.configured;
    logger.clear();
    EXPECT_EQ(uniqueHostId(info, process, logger), c.want);
    EXPECT_TRUE(logger.has("agent", LogLevel::DEBUG, c.line)) << c.line;
    EXPECT_EQ(logger.lines().size(), 1u);
  }
}

TEST(HostIdentityTest, MachineInformationInOrderWithFilteredEnvironment) {
  ::setenv("ZENT_HOST_TEST_PASSWORD", "hunter2", 1);
  ::setenv("ZENT_HOST_TEST_PLAIN", "visible", 1);
  CapturingLogger logger;
  // The snapshot holds the environment as it is now, so the two test variables can be removed
  // right afterwards and still reach the request.
  const ProcessInfo process = ProcessInfo::collect(logger);
  ::unsetenv("ZENT_HOST_TEST_PASSWORD");
  ::unsetenv("ZENT_HOST_TEST_PLAIN");
  const DataFilterSet filters(logger);

  zentrovalis::pb::Agent::AgentConfigRequest request;
  addMachineInfo(request, process, filters);

  ASSERT_EQ(request.machineinfo_size(), 3);
  const std::vector<std::pair<std::string, std::string>> os = {
      {"os.name", process.osName()}, {"os.arch", process.osArch()}, {"os.version", process.osVersion()}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(request.machineinfo(i).name(), os[static_cast<std::size_t>(i)].first);
    EXPECT_EQ(request.machineinfo(i).value(), os[static_cast<std::size_t>(i)].second);
  }
  EXPECT_EQ(request.installdir(), process.workingDirectory());
  EXPECT_EQ(request.processid(), process.processId());
  EXPECT_EQ(std::vector<std::string>(request.ipaddresses().begin(), request.ipaddresses().end()), process.addresses());

  // Filtering masks a value but drops no entry, so both lists have the same length and can be
  // compared by index.
  ASSERT_EQ(request.environmentvariables_size(), static_cast<int>(process.environment().size()));
  int seen = 0;
  for (int i = 0; i < request.environmentvariables_size(); ++i) {
    const auto& pair = request.environmentvariables(i);
    EXPECT_EQ(pair.name(), process.environment()[static_cast<std::size_t>(i)].first);
    if (pair.name() == "ZENT_HOST_TEST_PASSWORD") {
      EXPECT_EQ(pair.value(), "****");
      ++seen;
    }
    if (pair.name() == "ZENT_HOST_TEST_PLAIN") {
      EXPECT_EQ(pair.value(), "visible");
      ++seen;
    }
  }
  // Guards the two value checks above, which would be skipped silently if a variable were missing.
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(request.has_uniquehostinformation()) << "the host identity is the caller's";
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
