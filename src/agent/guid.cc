#include "agent/guid.h"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <boost/uuid/entropy_error.hpp>

#include "platform/secure_random.h"

namespace zent {
namespace agent {

namespace {

// The process id, kept current in a child of fork() by the handler below, so
// that checking it costs no system call.
std::atomic<pid_t> gProcessId{0};

void onForkInChild() { gProcessId.store(::getpid(), std::memory_order_relaxed); }

bool registerForkHandler() {
  gProcessId.store(::getpid(), std::memory_order_relaxed);
  return ::pthread_atfork(nullptr, nullptr, &onForkInChild) == 0;
}

const bool kForkHandlerRegistered = registerForkHandler();

// Each thread draws the random source in blocks and hands out 16 bytes per
// GUID: one system call serves 256 transactions. Bytes handed out are wiped.
// A child of fork() inherits the block of the thread that forked: the block
// remembers the process that drew it and is dropped in any other, or parent
// and child would hand out the same GUIDs.
class RandomBlock {
 public:
  void take16(std::uint8_t* out) {
    if (used_ + 16 > sizeof bytes_ || owner_ != gProcessId.load(std::memory_order_relaxed)) refill();
    std::memcpy(out, bytes_ + used_, 16);
    std::memset(bytes_ + used_, 0, 16);
    used_ += 16;
  }

 private:
  void refill() {
    std::memset(bytes_, 0, sizeof bytes_);
    used_ = sizeof bytes_;
    owner_ = gProcessId.load(std::memory_order_relaxed);
    if (!platform::secureRandomBytes(bytes_, sizeof bytes_)) {
      throw boost::uuids::entropy_error(static_cast<std::intmax_t>(errno), "getrandom");
    }
    used_ = 0;
  }

  std::uint8_t bytes_[4096];
  std::size_t used_ = sizeof bytes_;
  pid_t owner_ = 0;
};

thread_local RandomBlock tRandomBlock;

}  // namespace

namespace {

// Both hexadecimal digits of every byte value, so a byte is written with one
// look-up.
struct HexPairs {
  char text[512];
  constexpr HexPairs() : text() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int value = 0; value < 256; ++value) {
      text[2 * value] = kDigits[value >> 4];
      text[2 * value + 1] = kDigits[value & 0x0F];
    }
  }
};
constexpr HexPairs kHexPairs;

// Where each of the 16 bytes goes in the 8-4-4-4-12 text.
constexpr std::uint8_t kGuidByteOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

std::string generateGuid() {
  std::uint8_t bytes[16];
  tRandomBlock.take16(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[36];
  text[8] = text[13] = text[18] = text[23] = '-';
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; ++i) std::memcpy(text + kGuidByteOffsets[i], kHexPairs.text + 2 * bytes[i], 2);
  return std::string(text, sizeof text);
}

namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isGroupSeparatorPosition(std::size_t position) {
  return position == 8 || position == 13 || position == 18 || position == 23;
}

}  // namespace

bool parseGuid(std::string_view text, GuidBytes& out) {
  if (text.size() != 36) return false;
  GuidBytes bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isGroupSeparatorPosition(i)) {
      if (text[i] != '-') return false;
      continue;
    }
    const int value = hexDigitValue(text[i]);
    if (value < 0) return false;
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | value);
    ++digit;
  }
  out = bytes;
  return true;
}

std::string guidText(const GuidBytes& guid) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < guid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[guid[i] >> 4]);
    text.push_back(kDigits[guid[i] & 0x0F]);
  }
  return text;
}

}  // namespace agent
}  // namespace zent
