#pragma once

// What the operating system tells about the running process and its host.
// Linux implementation; every call reports the truth about this machine.

#include <cstdint>
#include <string>
#include <vector>

namespace zent {
namespace platform {

struct OperatingSystem {
  std::string name;          // "Linux"
  std::string version;       // the kernel release, for example "6.8.0-45-generic"
  std::string architecture;  // "x86_64", "x86" or "Unknown"
};

// Name, version and CPU architecture of the running system. When the kernel
// cannot be asked, version and architecture read "Unknown".
OperatingSystem currentOperatingSystem();

// Maps a kernel machine name to an architecture word: "x86_64" stays, the
// 32-bit Intel names ("i386" .. "i686") give "x86", anything else "Unknown".
const char* linuxArchitectureName(const std::string& machine);

// The host name. Throws std::system_error when the system cannot give it.
std::string hostName();

// The process id in decimal digits.
std::string processId();

// The directory that was current when this was first called in the process,
// made absolute; later calls return the same text even after a change of the
// current directory. Throws std::filesystem::filesystem_error when the first
// reading fails (the next call tries again).
const std::string& firstSeenWorkingDirectory();

// The process environment block: "NAME=value" entries, ending with a null.
const char* const* environmentBlock();

// The addresses the system resolver gives for the host name (stream sockets,
// no service), as texts in the resolver's order, loopback addresses
// (127.0.0.0/8 and ::1) left out. Throws std::system_error when the
// resolution fails; the error's message is the resolver's text.
std::vector<std::string> resolveHostAddresses(const std::string& host);

// CPU time the process has used so far, in microseconds.
struct CpuTimes {
  std::uint64_t userMicros = 0;
  std::uint64_t systemMicros = 0;
};

// False when the process times cannot be read.
bool processCpuTimes(CpuTimes& times) noexcept;

}  // namespace platform
}  // namespace zent
