/*
 * Builds the whole upload in the constructor: the collected containers write their values into the
 * protobuf body, and the session supplies the account key and the adjusted time that the reported
 * minute is derived from. The answer's controller timestamp goes back into that session's time
 * skew, so it shifts the minute later requests report.
 */
#include "agent/http/metric_data_request.h"

#include <vector>

#include "agent/constants.h"
#include "agent/http/http_delegate.h"
#include "agent/log.h"
#include "agent/metrics/metric_container.h"
#include "agent/node_identity.h"

namespace zent {
namespace agent {
namespace http {

namespace {
std::string metricDataPath(const AgentState& state) {
  return "/controller/instance/" + state.controllerSession().machineId + "/metrics_PB_2";
}
}  // namespace

MetricDataRequest::MetricDataRequest(HTTPDelegate* httpDelegate, AgentDelegate* delegate,
                                     const std::shared_ptr<AgentState>& state)
    : BaseProtobufRequest(delegate, state, "POST", metricDataPath(*state)), httpDelegate_(httpDelegate) {
  std::vector<metrics::MetricContainer*> containers;
  state->collectMetricContainers(containers);
  for (metrics::MetricContainer* container : containers) container->reportMetrics(request_);
  request_.set_nodeid(state->nodeIdentity().componentNodeId);
  // With a skew-adjusted time of 150000, subtracting a minute gives 90000 and the integer division
  // cuts that to 60000, the start of the minute before the one that began at 120000.
  request_.set_skewadjustedtimestamp(previousMinuteStart(state->controllerSession().skewAdjustedTime()));
  request_.set_accountkey(state->controllerSession().accountKey);
  logRequestMessage("Metric data request:\n{%1%}");
}

const std::string& MetricDataRequest::name() const { return kRequestNameMetricData; }

void MetricDataRequest::onAbort(const std::shared_ptr<AgentState>& state) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Sending new %1% request after abort", name());
  // Refilling the slot drops this request; the completion running it holds a
  // share until it returns, and nothing of it is used after the send.
  HTTPDelegate* httpDelegate = httpDelegate_;
  // The pointer goes in twice: the slot sends through it, and the new request stores it for an
  // abort of its own. The new request is constructed from these arguments before the slot lets go
  // of this one.
  state->controllerSession().metricDataSlot.send<MetricDataRequest>(*httpDelegate, httpDelegate, delegate_, state);
}

void MetricDataRequest::processResponse(AgentState& state, const zentrovalis::pb::Agent::MetricDataResponse& response) {
  state.controllerSession().updateTimeSkew(response.controllertimestamp(), delegate_);
}

}  // namespace http
}  // namespace agent
}  // namespace zent
