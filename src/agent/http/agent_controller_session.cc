#include "agent/http/agent_controller_session.h"

#include <chrono>

#include "agent/agent_delegate.h"

namespace zent {
namespace agent {
namespace http {

namespace {
constexpr std::int64_t kSkewThresholdMillis = 1000;
// The last millisecond of the year 9999: a later controller clock is no
// clock, and its skew would overflow the skew-adjusted times.
constexpr std::int64_t kLastPlausibleTimestamp = 253402300799999;
}

std::int64_t systemWallClockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AgentControllerSession::AgentControllerSession() : clock_(&systemWallClockMillis) {}

// The slots go in reverse field order, each dropping its pending request,
// then its request.
AgentControllerSession::~AgentControllerSession() = default;

void AgentControllerSession::abortAll() {
  metricDataSlot.abort();
  metricRegistrationSlot.abort();
  eventDataSlot.abort();
}

void AgentControllerSession::waitAll() {
  metricDataSlot.wait();
  metricRegistrationSlot.wait();
  eventDataSlot.wait();
}

std::int64_t AgentControllerSession::skewAdjustedTime() const { return clock_() + timeSkew; }

void AgentControllerSession::updateTimeSkew(std::int64_t controllerTimestamp, AgentDelegate* delegate) {
  // An answer without a timestamp reads as 0; taking it would turn the skew
  // into minus the local time.
  if (controllerTimestamp <= 0 || controllerTimestamp > kLastPlausibleTimestamp) return;
  const std::int64_t newSkew = controllerTimestamp - clock_();
  const std::int64_t difference = newSkew > timeSkew ? newSkew - timeSkew : timeSkew - newSkew;
  if (difference <= kSkewThresholdMillis) return;
  timeSkew = newSkew;
  if (delegate != nullptr) delegate->timeSkewChanged(newSkew);
}

}  // namespace http
}  // namespace agent
}  // namespace zent
