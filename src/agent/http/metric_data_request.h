#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "AppAgentMetricData.pb.h"
#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "agent/http/base_protobuf_request.h"

namespace zent {
namespace agent {

class HTTPDelegate;

namespace http {

// Uploads one minute of metric values: POST
// "/controller/instance/<machine id>/metrics_PB_2". The values are rolled up
// when the request is built. A cancelled request sends a fresh one, with the
// values of that moment, through the same slot.
class MetricDataRequest : public BaseProtobufRequest<zentrovalis::pb::Agent::MetricDataRequest,
                                                     zentrovalis::pb::Agent::MetricDataResponse, AgentState> {
 public:
  // The HTTP delegate is the one a re-send after an abort goes through.
  MetricDataRequest(HTTPDelegate* httpDelegate, AgentDelegate* delegate, const std::shared_ptr<AgentState>& state);

  const std::string& name() const override;

  // The start of the minute before the one the skew-adjusted time lies in.
  static std::int64_t previousMinuteStart(std::int64_t skewAdjustedTime) {
    return (skewAdjustedTime - kMinuteMillis) / kMinuteMillis * kMinuteMillis;
  }

 protected:
  RequestSlot& requestSlot(AgentControllerSession& session) override { return session.metricDataSlot; }
  void onAbort(const std::shared_ptr<AgentState>& state) override;
  void onError(AgentControllerSession& session, std::int32_t httpStatus) override {}
  void onFailure(AgentControllerSession& session,
                 const zentrovalis::pb::Agent::MetricDataResponse& response) override {}
  void processResponse(AgentState& state, const zentrovalis::pb::Agent::MetricDataResponse& response) override;

 private:
  static constexpr std::int64_t kMinuteMillis = 60000;

  HTTPDelegate* httpDelegate_;  // not owned
};

}  // namespace http
}  // namespace agent
}  // namespace zent
