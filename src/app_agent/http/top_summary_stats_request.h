#pragma once

#include <memory>
#include <string>

#include "AppAgentTopSummaryStats.pb.h"
#include "agent/http/base_protobuf_request.h"
#include "app_agent/app_agent_state.h"

namespace zent {
namespace agent {
namespace http {

// Sends the summary of the slowest exit calls gathered since the previous
// upload: POST "/controller/instance/<machine id>/topsummarystats_PB_2".
// Building it empties the collector and starts its next window; statistics of
// a request that fails are lost. A successful answer refreshes the time skew.
class TopSummaryStatsRequest
    : public BaseProtobufRequest<zentrovalis::pb::Agent::TopSummaryStatsRequest,
                                 zentrovalis::pb::Agent::TopSummaryStatsResponse, AppAgentState> {
 public:
  // The delegate hears of time skew changes. The state must not be empty.
  TopSummaryStatsRequest(AgentDelegate* delegate, const std::shared_ptr<AppAgentState>& state);

  const std::string& name() const override;

 protected:
  RequestSlot& requestSlot(AgentControllerSession& session) override;
  void onError(AgentControllerSession&, std::int32_t) override {}
  void onFailure(AgentControllerSession&, const zentrovalis::pb::Agent::TopSummaryStatsResponse&) override {}
  void processResponse(AppAgentState& state, const zentrovalis::pb::Agent::TopSummaryStatsResponse& response) override;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
