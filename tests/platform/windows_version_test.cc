/*
 * Runs hand-filled version records through windowsVersionText and processor codes through
 * windowsArchitectureName, so the expected names don't depend on the machine running the tests.
 */
#include "platform/windows_version.h"

#include <gtest/gtest.h>

namespace zent {
namespace platform {
namespace {

constexpr std::uint8_t kWorkstation = WindowsVersionRecord::kProductTypeWorkstation;
constexpr std::uint8_t kDomainController = WindowsVersionRecord::kProductTypeDomainController;
constexpr std::uint8_t kServer = WindowsVersionRecord::kProductTypeServer;

TEST(WindowsVersionTest, NamesTheNewestReleaseTheHostIsAtLeast) {
  // Product type counts first: 6.2 is Server 2012 for kServer but Windows 8 for kWorkstation, and
  // a domain controller is named as a server. The top names are open-ended, so 10.0 reads like
  // 6.2. Service packs appear only in workstation names and are capped: Vista with pack 5 still
  // reads SP2, while server 6.1 with pack 1 gets no suffix. Versions without a name, such as
  // workstation 5.0 or server 5.1, end in Unknown.
  const struct {
    std::uint8_t productType;
    std::uint32_t major, minor;
    std::uint16_t servicePack;
    const char* want;
  } cases[] = {
      {kServer, 10, 0, 0, "Windows Server 2012 or higher"},
      {kServer, 6, 3, 0, "Windows Server 2012 or higher"},
      {kServer, 6, 2, 0, "Windows Server 2012 or higher"},
      {kServer, 6, 1, 1, "Windows Server 2008 R2"},
      {kDomainController, 6, 0, 2, "Windows Server 2008"},
      {kServer, 5, 2, 0, "Windows Server 2003/2003 R2"},
      {kServer, 5, 1, 3, "Windows Server Unknown"},
      {kWorkstation, 10, 0, 0, "Windows 8 or higher"},
      {kWorkstation, 6, 2, 0, "Windows 8 or higher"},
      {kWorkstation, 6, 1, 1, "Windows 7 SP1"},
      {kWorkstation, 6, 1, 0, "Windows 7"},
      {kWorkstation, 6, 0, 5, "Windows Vista SP2"},
      {kWorkstation, 6, 0, 2, "Windows Vista SP2"},
      {kWorkstation, 6, 0, 1, "Windows Vista SP1"},
      {kWorkstation, 6, 0, 0, "Windows Vista"},
      {kWorkstation, 5, 2, 0, "Windows XP 64-bit"},
      {kWorkstation, 5, 1, 3, "Windows XP SP3"},
      {kWorkstation, 5, 1, 2, "Windows XP SP2"},
      {kWorkstation, 5, 1, 1, "Windows XP SP1"},
      {kWorkstation, 5, 1, 0, "Windows XP"},
      {kWorkstation, 5, 0, 4, "Windows Unknown"},
  };
  for (const auto& c : cases) {
    WindowsVersionRecord record;
    record.productType = c.productType;
    record.major = c.major;
    record.minor = c.minor;
    record.servicePackMajor = c.servicePack;
    EXPECT_EQ(windowsVersionText(record), c.want)
        << int(c.productType) << " " << c.major << "." << c.minor << " SP" << c.servicePack;
  }
}

TEST(WindowsVersionTest, NamesTheProcessorArchitecture) {
  const struct {
    std::uint16_t code;
    const char* want;
  } cases[] = {{0, "x86"}, {9, "x86_64"}, {5, "Unknown"}, {6, "Unknown"}, {12, "Unknown"}, {0xFFFF, "Unknown"}};
  // Both sides are C strings, so EXPECT_STREQ compares the text; EXPECT_EQ would compare pointers.
  for (const auto& c : cases) EXPECT_STREQ(windowsArchitectureName(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace platform
}  // namespace zent
