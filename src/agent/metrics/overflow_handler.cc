/*
 * Keeps the state and opens the first window, so the state's clock must already work.
 */
#include "agent/metrics/overflow_handler.h"

#include "agent/agent_state.h"

namespace zent {
namespace agent {

OverflowHandler::OverflowHandler(AgentState& agentState)
    : agentState_(&agentState), windowStart_(agentState.skewAdjustedTime()) {}

}  // namespace agent
}  // namespace zent
