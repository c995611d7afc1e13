/*
 * Turns the session's failure count into two answers: whether uploads wait, and whether this
 * configuration poll is skipped.
 */
#include "agent/http/connection_backoff.h"

#include <algorithm>

#include "agent/http/agent_controller_session.h"

namespace zent {
namespace agent {

bool ConnectionBackoff::isBackingOff() const { return session_->consecutiveFailures >= kFailureThreshold; }

bool ConnectionBackoff::shouldSkipConfigRequest() {
  const std::uint32_t failures = session_->consecutiveFailures;
  if (failures < kFailureThreshold) {
    skippedPolls_ = 0;
    return false;
  }
  // Failures of 5, 6, 7 and 8 give limits 1, 2, 3 and 4.
  const std::uint32_t limit = std::min<std::uint32_t>(failures - (kFailureThreshold - 1), kMaxSkippedPolls);
  if (skippedPolls_ < limit) {
    ++skippedPolls_;
    return true;
  }
  skippedPolls_ = 0;
  return false;
}

}  // namespace agent
}  // namespace zent
