#pragma once

#include <cstdint>

namespace zent {
namespace agent {

namespace http {
struct AgentControllerSession;
}

// Decides from the session's count of consecutive transport failures whether
// uploads wait and how sparsely the configuration poll goes out. Keeps no
// clock: it counts polls. One per agent state; JavaScript thread only.
class ConnectionBackoff {
 public:
  static constexpr std::uint32_t kFailureThreshold = 5;
  static constexpr std::uint32_t kMaxSkippedPolls = 4;

  explicit ConnectionBackoff(http::AgentControllerSession& session) : session_(&session) {}

  // True with five or more consecutive failures.
  bool isBackingOff() const;
  // True when this configuration poll should send nothing. With f >= 5
  // failures it skips min(f - 4, 4) polls in a row, then lets one through.
  bool shouldSkipConfigRequest();

  std::uint32_t skippedPolls() const { return skippedPolls_; }

 private:
  std::uint32_t skippedPolls_ = 0;
  http::AgentControllerSession* session_;
};

}  // namespace agent
}  // namespace zent
