#include "agent/guid.h"

#include <boost/uuid/entropy_error.hpp>
#include <cerrno>
#include <cstdint>

#include "platform/secure_random.h"

namespace zent {
namespace agent {

std::string generateGuid() {
  std::uint8_t bytes[16];
  if (!platform::secureRandomBytes(bytes, sizeof bytes)) {
    throw boost::uuids::entropy_error(static_cast<std::intmax_t>(errno), "getrandom");
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kDigits[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t out = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++out;  // keep the "-"
    text[out++] = kDigits[bytes[i] >> 4];
    text[out++] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace agent
}  // namespace zent
