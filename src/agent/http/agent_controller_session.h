#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/http/request_slot.h"
#include "agent/log_rate_limit.h"

namespace zent {
namespace agent {

class AgentDelegate;

namespace http {

// Wall-clock milliseconds since the Unix epoch; injectable for tests.
using WallClock = std::function<std::int64_t()>;
std::int64_t systemWallClockMillis();

// What every agent knows of its registration with the controller and of its
// traffic to it. Owned by the agent state; a state reset starts a new one.
// All of it is used on the JavaScript thread only.
struct AgentControllerSession {
  AgentControllerSession();
  AgentControllerSession(const AgentControllerSession&) = delete;
  AgentControllerSession& operator=(const AgentControllerSession&) = delete;
  // Destroys the slots in reverse order (each drops its pending request, then
  // its request); outcomes still in flight then find their request gone and
  // are dropped.
  virtual ~AgentControllerSession();

  // Cancels, then waits for, every pending request of the agent core's slots.
  virtual void abortAll();
  // Waits for every pending request of the agent core's slots.
  virtual void waitAll();

  // Local wall clock plus the controller time skew, in milliseconds.
  std::int64_t skewAdjustedTime() const;
  // Takes the controller's timestamp from an answer. The skew changes, and
  // the delegate (when given) hears of it, only when the new skew differs
  // from the stored one by more than 1000 ms. A timestamp of 0 or less (an
  // answer without one), or past the year 9999, leaves the skew alone.
  void updateTimeSkew(std::int64_t controllerTimestamp, AgentDelegate* delegate);

  void setClock(WallClock clock) { clock_ = std::move(clock); }
  std::int64_t now() const { return clock_(); }

  std::string controllerVersion;    // normalised: "major.minor.patch"
  std::string accountKey;           // assigned by the controller
  std::string machineId = "0";      // path segment after "/controller/instance/"
  RequestSlot metricDataSlot;
  RequestSlot metricRegistrationSlot;
  RequestSlot eventDataSlot;
  std::uint32_t consecutiveFailures = 0;  // transport failures since the last parsed answer
  std::int64_t timeSkew = 0;              // controller clock minus local clock, ms
  // What the protobuf runtime said about an answer that did not parse: a
  // controller (or what answers in its place) can repeat it.
  LogRateLimit unreadableAnswerLog;

 private:
  WallClock clock_;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
