#include "app_agent/http/mark_node_historical_request.h"

#include "agent/constants.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/app_agent_state.h"

namespace zent {
namespace agent {
namespace http {

const std::string MarkNodeHistoricalRequest::kPathPrefix =
    "/controller/rest/mark-nodes-historical?application-component-node-ids=";

namespace {
const std::string kProtobufContentType = "application/x-protobuf";
}  // namespace

MarkNodeHistoricalRequest::MarkNodeHistoricalRequest(const std::shared_ptr<AppAgentState>& state)
    : BaseRequest("POST", kPathPrefix + std::to_string(state->nodeIdentity().componentNodeId), state->logger()),
      AgentRequestBase(state) {}

const std::string& MarkNodeHistoricalRequest::name() const { return kRequestNameMarkNodeHistorical; }
const std::string& MarkNodeHistoricalRequest::contentType() const { return kProtobufContentType; }

void MarkNodeHistoricalRequest::handleResponse(ResponseStatus status, std::int32_t httpStatus, const char*,
                                               std::uint64_t) {
  // Only logged: the answer is not read, the state not locked, the failure
  // count not touched and the slot not released.
  if (status == ResponseStatus::SUCCESS) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "%1% response {%2%}", name(), httpStatus);
  } else {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "%1% request error {http status %2%}", name(), httpStatus);
  }
}

}  // namespace http
}  // namespace agent
}  // namespace zent
