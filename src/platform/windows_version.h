#pragma once

#include <cstdint>
#include <string>

namespace zent {
namespace platform {

// The version words a Windows host reports about itself.
struct WindowsVersionRecord {
  // 1 workstation, 2 domain controller, 3 server; anything but a workstation
  // counts as a server.
  std::uint8_t productType = kProductTypeWorkstation;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint16_t servicePackMajor = 0;

  static constexpr std::uint8_t kProductTypeWorkstation = 1;
  static constexpr std::uint8_t kProductTypeDomainController = 2;
  static constexpr std::uint8_t kProductTypeServer = 3;
};

// The operating-system version text of a Windows host, for example
// "Windows Server 2008 R2", "Windows 7 SP1" or "Windows Unknown". The newest
// release of each kind is open-ended ("Windows 8 or higher").
std::string windowsVersionText(const WindowsVersionRecord& record);

// The CPU architecture word for a native processor-architecture code:
// 0 (Intel x86) gives "x86", 9 (AMD64) gives "x86_64", anything else "Unknown".
const char* windowsArchitectureName(std::uint16_t processorArchitecture);

}  // namespace platform
}  // namespace zent
