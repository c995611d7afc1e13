#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app_agent/diagnostics/stack_frame.h"

namespace zent {
namespace agent {

// The stack trace of an error: its frames and the hash that keys the trace's
// own diagnostic item. The hash is fixed when the trace is built.
class StackTrace {
 public:
  StackTrace() = default;
  explicit StackTrace(std::vector<StackFrame> frames);

  const std::vector<StackFrame>& frames() const { return frames_; }
  // 0 without frames; otherwise between 1 and 4294967295.
  std::uint32_t hash() const { return hash_; }
  // One line per frame: four blanks, "at ", the frame's text, a line feed.
  std::string toString() const;

  // The hash of a sequence of frames: an accumulator starting at 13 folds
  // every frame in order; the hash is (accumulator mod 4294967295) + 1.
  static std::uint32_t hashOf(const std::vector<StackFrame>& frames);

 private:
  std::vector<StackFrame> frames_;
  std::uint32_t hash_ = 0;
};

}  // namespace agent
}  // namespace zent
