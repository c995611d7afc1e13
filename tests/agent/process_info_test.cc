/*
 * Checks the snapshot taken of the running process and its host: system facts, environment and
 * network addresses. The collected values are compared with what the kernel and standard library
 * report directly, so the expectations hold on any Linux host. Environment cleaning and address
 * lookup are also called on their own with chosen input. The tests change process-wide state,
 * namely an environment variable and the current directory, and put it back.
 */
#include "agent/process_info.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/log.h"
#include "platform/system_info.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using Pairs = std::vector<ProcessInfo::EnvironmentPair>;

// getline drops the line break that ends these /proc entries; a file that can't be opened gives an
// empty string.
std::string firstLineOf(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

const char* expectedArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#else
  return "Unknown";
#endif
}

// Splitting happens at the first "=", so "K=v=w" keeps "v=w" as its value and "=C:=C:\dir" has an
// empty name and is dropped. Names are tested for emptiness after cleaning, and repeated names are
// all kept.
TEST(ProcessInfoTest, CleansTheEnvironmentBlock) {
  const struct {
    const char* what;
    std::vector<const char*> block;
    Pairs want;
  } cases[] = {
      {"entries without = are skipped; a value may be empty",
       {"PATH=/bin", "NO_SEPARATOR", "EMPTY="},
       {{"PATH", "/bin"}, {"EMPTY", ""}}},
      {"tabs, line breaks and bytes from 0x80 go, blanks stay",
       {"VALUE=a\tb\nc\xC3\xA9 d\r", "N\tAME\x7F=x"},
       {{"VALUE", "abc d"}, {"NAME", "x"}}},
      {"names empty once cleaned are skipped; the first = splits",
       {"=C:=C:\\dir", "\x01\x02=x", "\xC3\xA9=y", "K=v=w"},
       {{"K", "v=w"}}},
      {"the block's order is kept", {"B=2", "A=1", "B=3"}, {{"B", "2"}, {"A", "1"}, {"B", "3"}}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> block = c.block;
    // The block is read up to a null pointer, like environ, so the terminator is required. It is
    // added to a copy because the case table is const.
    block.push_back(nullptr);
    EXPECT_EQ(ProcessInfo::cleanEnvironment(block.data()), c.want) << c.what;
  }
  EXPECT_TRUE(ProcessInfo::cleanEnvironment(nullptr).empty());
}

TEST(ProcessInfoTest, CollectsTheTruthAboutThisProcessAndHost) {
  ASSERT_EQ(setenv("ZENT_PROCESS_INFO_TEST", "one\ttwo\xC3\xA9 three", 1), 0);
  CapturingLogger logger;
  const std::string firstSeen = platform::firstSeenWorkingDirectory();
  const ProcessInfo info = ProcessInfo::collect(logger);
  unsetenv("ZENT_PROCESS_INFO_TEST");

  EXPECT_EQ(info.osName(), "Linux");
  EXPECT_EQ(info.osVersion(), firstLineOf("/proc/sys/kernel/osrelease"));
  EXPECT_EQ(info.osArch(), expectedArchitecture());
  EXPECT_EQ(info.processId(), std::to_string(getpid()));
  EXPECT_EQ(info.hostName(), firstLineOf("/proc/sys/kernel/hostname"));
  EXPECT_EQ(info.workingDirectory(), firstSeen);
  EXPECT_TRUE(std::filesystem::path(info.workingDirectory()).is_absolute());
  EXPECT_TRUE(info.containerSha().empty());
  const Pairs& env = info.environment();
  EXPECT_NE(std::find(env.begin(), env.end(), ProcessInfo::EnvironmentPair("ZENT_PROCESS_INFO_TEST", "onetwo three")),
            env.end());
  for (const auto& address : info.addresses()) {
    EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    EXPECT_NE(address, "::1");
  }

  // A change of the current directory after the first reading is not seen.
  const auto current = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is restored right after the second
  // collection, before the check.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  const ProcessInfo again = ProcessInfo::collect(logger);
  std::filesystem::current_path(current);
  EXPECT_EQ(again.workingDirectory(), firstSeen);
}

// "localhost" resolves but yields no addresses, since loopback ones are left out, and that is not
// an error. A failed lookup gives an empty list too, but with one warning.
TEST(ProcessInfoTest, ResolverErrorsAreLoggedAndCollectionGoesOn) {
  CapturingLogger logger;
  EXPECT_TRUE(ProcessInfo::hostAddressesOf(logger, "localhost").empty());
  EXPECT_TRUE(logger.lines().empty());

  EXPECT_TRUE(ProcessInfo::hostAddressesOf(logger, "not a host name").empty());
  const auto lines = logger.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].channel, kChannelAgent);
  EXPECT_EQ(lines[0].level, LogLevel::WARN);
  const std::string prefix = "Error getting IP addresses for host \"not a host name\": ";
  EXPECT_EQ(lines[0].text.rfind(prefix, 0), 0u) << lines[0].text;
  // Some reason must follow the prefix; its wording comes from the resolver and is not fixed here.
  EXPECT_GT(lines[0].text.size(), prefix.size());

  // Even when writing the warning throws, the lookup returns its empty list and the exception's
  // text is recorded.
  logger.throwOnLog("disk full");
  EXPECT_TRUE(ProcessInfo::hostAddressesOf(logger, "not a host name").empty());
  EXPECT_EQ(logger.errors(), std::vector<std::string>{"disk full"});
}

}  // namespace
}  // namespace agent
}  // namespace zent
