#include "app_agent/http/top_summary_stats_request.h"

#include "agent/constants.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "agent/protobuf_util.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/top_summary_stats_collector.h"

namespace zent {
namespace agent {
namespace http {

namespace {
std::string topSummaryStatsPath(const AppAgentState& state) {
  return "/controller/instance/" + state.controllerSession().machineId + "/topsummarystats_PB_2";
}
}  // namespace

TopSummaryStatsRequest::TopSummaryStatsRequest(AgentDelegate* delegate, const std::shared_ptr<AppAgentState>& state)
    : BaseProtobufRequest(delegate, state, "POST", topSummaryStatsPath(*state)) {
  request_.set_nodeid(state->nodeIdentity().componentNodeId);
  // Present even when the collector contributes no item.
  state->topSummaryStatsCollector().fillRequest(*request_.mutable_stats());
  // This kind renders its message at DEBUG, not TRACE.
  ZENT_LOG(logger(), kChannelProtobuf, LogLevel::DEBUG, "Top summary stats request:\n{%1%}",
           renderMessage(request_));
}

const std::string& TopSummaryStatsRequest::name() const { return kRequestNameTopSummaryStats; }

RequestSlot& TopSummaryStatsRequest::requestSlot(AgentControllerSession& session) {
  return static_cast<AppAgentControllerSession&>(session).topSummaryStatsSlot;
}

void TopSummaryStatsRequest::processResponse(AppAgentState& state,
                                             const zentrovalis::pb::Agent::TopSummaryStatsResponse& response) {
  // An answer without a controller timestamp leaves the skew as it was.
  state.controllerSession().updateTimeSkew(response.controllertimestamp(), delegate_);
}

}  // namespace http
}  // namespace agent
}  // namespace zent
