/*
 * Calls getrandom until the buffer is full, since one call may deliver fewer bytes than asked or
 * be interrupted by a signal before delivering any.
 */
#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace zent {
namespace platform {

bool secureRandomBytes(void* buffer, std::size_t size) noexcept {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform
}  // namespace zent
