/*
 * Computes the hash and the printed form of a stack frame. The hash arithmetic is unsigned, so
 * overflow wraps modulo 2^64 and is well defined.
 */
#include "app_agent/diagnostics/stack_frame.h"

#include <ostream>

namespace zent {
namespace agent {

namespace {
constexpr std::uint64_t kMixer = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kAddend = 0xe6546b64ULL;
constexpr std::uint64_t kFrameMultiplier = 31;

// Scrambles k before mixing it into h. The addend makes even a zero count: with h and k both 0, h
// becomes kAddend, so a string of one NUL character hashes differently from an empty one.
inline void combine(std::uint64_t& h, std::uint64_t k) {
  k *= kMixer;
  k ^= k >> 47;
  k *= kMixer;
  h ^= k;
  h *= kMixer;
  h += kAddend;
}
}  // namespace

std::uint64_t stringHash(const std::string& text) {
  std::uint64_t h = 0;
  for (const char c : text) {
    // Each character is taken as a signed char and sign-extended.
    combine(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c))));
  }
  return h;
}

void StackFrame::hashInto(std::uint64_t& h) const {
  h = h * kFrameMultiplier + stringHash(className);
  h = h * kFrameMultiplier + stringHash(methodName);
  h = h * kFrameMultiplier + stringHash(fileName);
  // Sign extension turns line -1 into 2^64 - 1, which in wrapping arithmetic subtracts 1.
  h = h * kFrameMultiplier + static_cast<std::uint64_t>(static_cast<std::int64_t>(lineNumber));
}

std::ostream& writeStackFrame(std::ostream& out, const StackFrame& frame) {
  out << frame.className;
  if (!frame.className.empty() && !frame.methodName.empty()) out << '.';
  out << frame.methodName;
  if (!frame.className.empty() || !frame.methodName.empty()) out << ' ';
  if (frame.fileName.empty()) {
    out << "(Unknown Source)";
  } else {
    out << frame.fileName;
    if (frame.lineNumber >= 0) out << ':' << frame.lineNumber;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const StackFrame& frame) { return writeStackFrame(out, frame); }

}  // namespace agent
}  // namespace zent
