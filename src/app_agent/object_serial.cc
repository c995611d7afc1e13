#include "app_agent/object_serial.h"

#include <atomic>

namespace zent {
namespace agent {

std::uint64_t nextObjectSerial() noexcept {
  // Contexts are made on the host's thread, exit calls on the threads the
  // tests and the host use: one relaxed counter serves both, as only
  // uniqueness matters.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace agent
}  // namespace zent
