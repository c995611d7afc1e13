/*
 * Checks architecture names, host address resolution and process CPU accounting; the first two
 * compare tables of results, the last burns CPU until the counters move.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zent {
namespace platform {
namespace {

TEST(SystemInfoTest, MapsMachineNamesToArchitectureWords) {
  const struct {
    const char* machine;
    const char* want;
  } cases[] = {
      {"x86_64", "x86_64"}, {"i386", "x86"}, {"i686", "x86"},          {"i786", "Unknown"},
      {"aarch64", "Unknown"}, {"armv7l", "Unknown"}, {"x86", "Unknown"}, {"", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(linuxArchitectureName(c.machine), c.want) << c.machine;
}

TEST(SystemInfoTest, HostAddressesLeaveOutLoopbackOnly) {
  // Numeric hosts need no name service.
  const struct {
    const char* host;
    std::vector<std::string> want;
  } cases[] = {
      {"127.0.0.1", {}},
      {"127.254.3.9", {}},
      {"::1", {}},
      {"128.0.0.1", {"128.0.0.1"}},
      {"192.0.2.7", {"192.0.2.7"}},
      {"2001:db8::5", {"2001:db8::5"}},
      {"::ffff:192.0.2.1", {"::ffff:192.0.2.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveHostAddresses(c.host), c.want) << c.host;
  // A failed lookup throws, so it can't be confused with the empty list of a loopback host.
  EXPECT_THROW(resolveHostAddresses("not a host name"), std::system_error);
}

TEST(SystemInfoTest, ProcessCpuTimesGrowWithWork) {
  CpuTimes before;
  ASSERT_TRUE(processCpuTimes(before));
  CpuTimes after = before;
  // volatile keeps the compiler from dropping the loop.
  volatile std::uint64_t sink = 0;
  // CPU clocks can advance in coarse steps, so work repeats until the sum changes or 10000 rounds
  // pass.
  for (int round = 0; round < 10000 && after.userMicros + after.systemMicros == before.userMicros + before.systemMicros;
       ++round) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    ASSERT_TRUE(processCpuTimes(after));
  }
  EXPECT_GE(after.userMicros, before.userMicros);
  EXPECT_GE(after.systemMicros, before.systemMicros);
  // Either counter may stand still; only the sum must grow.
  EXPECT_GT(after.userMicros + after.systemMicros, before.userMicros + before.systemMicros);
}

}  // namespace
}  // namespace platform
}  // namespace zent
