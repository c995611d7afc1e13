#pragma once

#include <cstddef>

namespace zent {
namespace platform {

// Fills the buffer from the operating system's cryptographic random source
// (getrandom on Linux). Safe to call from any thread. Returns false when the
// source cannot deliver; the buffer is then unspecified.
bool secureRandomBytes(void* buffer, std::size_t size) noexcept;

}  // namespace platform
}  // namespace zent
