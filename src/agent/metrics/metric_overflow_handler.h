#pragma once

#include "agent/metrics/overflow_handler.h"
#include "agent/node_properties_manager.h"

namespace zent {
namespace agent {

// Turns refusals for the metric limit into at most one agent event per
// report, however many metrics were refused since the previous one.
class MetricOverflowHandler : public OverflowHandler {
 public:
  MetricOverflowHandler(AgentState& agentState, NodePropertyHandle limit)
      : OverflowHandler(agentState), limit_(limit) {}

  // Called by the metric registry at every refusal for the limit.
  void setLimitReached() { limitReached_ = true; }
  bool limitReached() const { return limitReached_; }

  // Adds the ERROR event "Metric registration limit of <limit> reached" when
  // a refusal happened since the last report, with the limit in force now.
  void reportOverflows() override;

 private:
  bool limitReached_ = false;
  NodePropertyHandle limit_;
};

}  // namespace agent
}  // namespace zent
