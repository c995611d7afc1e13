#pragma once

// The words the process information reports for the processor architecture,
// shared by the Linux layer and the Windows naming.

namespace zent {
namespace platform {

inline constexpr const char* kArchX86 = "x86";
inline constexpr const char* kArchX86_64 = "x86_64";
inline constexpr const char* kArchUnknown = "Unknown";

}  // namespace platform
}  // namespace zent
