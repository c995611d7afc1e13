/*
 * Builds stack traces, hashing the frames once at construction, and renders them as text.
 */
#include "app_agent/diagnostics/stack_trace.h"

#include <sstream>
#include <utility>

namespace zent {
namespace agent {

StackTrace::StackTrace(std::vector<StackFrame> frames) : frames_(std::move(frames)), hash_(hashOf(frames_)) {}

std::uint32_t StackTrace::hashOf(const std::vector<StackFrame>& frames) {
  if (frames.empty()) return 0;
  std::uint64_t accumulator = 13;
  for (const auto& frame : frames) frame.hashInto(accumulator);
  // The remainder is at most 4294967294, so adding 1 still fits 32 bits and leaves 0 to empty
  // traces.
  return static_cast<std::uint32_t>(accumulator % 4294967295ULL + 1);
}

std::string StackTrace::toString() const {
  std::ostringstream out;
  for (const auto& frame : frames_) out << "    at " << frame << '\n';
  return out.str();
}

}  // namespace agent
}  // namespace zent
