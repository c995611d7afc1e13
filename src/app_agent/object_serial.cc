#include "app_agent/object_serial.h"

#include <atomic>
#include <cstdint>

namespace zent {
namespace agent {

std::uint64_t nextObjectSerial() noexcept {
  // Contexts are made on the host's thread, exit calls on the threads the
  // tests and the host use. Only uniqueness matters: each thread takes its
  // numbers in blocks from one counter, so the shared counter (a locked
  // instruction) is touched once per block rather than once per object.
  constexpr std::uint64_t kBlock = 1024;
  static std::atomic<std::uint64_t> taken{0};
  struct Block {
    std::uint64_t next;
    std::uint64_t end;
  };
  thread_local Block block{0, 0};
  if (block.next == block.end) {
    block.next = taken.fetch_add(kBlock, std::memory_order_relaxed) + 1;
    block.end = block.next + kBlock;
  }
  return block.next++;
}

}  // namespace agent
}  // namespace zent
