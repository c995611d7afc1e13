#include "agent/metrics/metric_overflow_handler.h"

#include "AppAgentEventData.pb.h"
#include "agent/agent_state.h"
#include "agent/event_registry.h"
#include "agent/log.h"

namespace zent {
namespace agent {

void MetricOverflowHandler::reportOverflows() {
  // Cleared first, so that a failure while adding the event cannot repeat it.
  const bool reached = limitReached_;
  limitReached_ = false;
  if (reached) {
    // Whether the event registry keeps or drops the event does not matter.
    agentState_->eventRegistry().addEvent(zentrovalis::pb::Agent::ERROR,
                                          zentrovalis::pb::Agent::AGENT_METRIC_REG_LIMIT_REACHED,
                                          formatLog("Metric registration limit of %1% reached", limit_.value()));
  }
}

}  // namespace agent
}  // namespace zent
