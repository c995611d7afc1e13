#pragma once

#include <functional>
#include <string>

namespace zent {
namespace testing {

// What a forked child left behind.
struct ChildResult {
  int exitCode = -1;    // -1 when the child did not exit normally
  std::string stdErr;   // everything the child wrote to the standard error stream
};

// Runs body in a forked child process whose standard error stream is
// captured, and returns its exit code (body's return value) and that text.
// For tests that change process-wide state for good (for example disabling
// the logging core). Call it while the test process runs no other threads.
ChildResult runInChild(const std::function<int()>& body);

}  // namespace testing
}  // namespace zent
