#pragma once

// Overflow handlers are the limit trackers of the agent: each remembers what a
// limit made it drop and reports it when the agent is asked to report
// overflows. They live as long as their agent state, which owns them.

#include <cstdint>

namespace zent {
namespace agent {

class AgentState;

class OverflowHandler {
 public:
  // The window starts at the state's skew-adjusted time.
  explicit OverflowHandler(AgentState& agentState);
  OverflowHandler(const OverflowHandler&) = delete;
  OverflowHandler& operator=(const OverflowHandler&) = delete;
  virtual ~OverflowHandler() = default;

  // Reports what was dropped since the last call.
  virtual void reportOverflows() = 0;

  std::int64_t windowStart() const { return windowStart_; }

 protected:
  AgentState* agentState_;
  // Milliseconds since 1970; subclasses move it on after each report.
  std::int64_t windowStart_;
};

}  // namespace agent
}  // namespace zent
