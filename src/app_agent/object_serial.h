#pragma once

#include <cstdint>

namespace zent {
namespace agent {

// A number for each transaction context and exit call, taken when the object
// is made and never handed out again in this process. The host's handles
// carry it, not the object's address, so a handle kept after its object has
// gone cannot reach a later object that happens to sit at the same address.
// Never 0.
std::uint64_t nextObjectSerial() noexcept;

}  // namespace agent
}  // namespace zent
