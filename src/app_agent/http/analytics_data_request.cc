/*
 * Sends a batch of analytics events through the session's analytics slot and ends the exchange
 * without reading the answer. The body is fixed at construction, so size, copy and shared body
 * agree for as long as the request lives. Completion logs the outcome first and then needs the
 * agent state, because the slot to free belongs to that state's session.
 */
#include "app_agent/http/analytics_data_request.h"

#include <exception>

#include "agent/constants.h"
#include "agent/log.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/http/app_agent_controller_session.h"

namespace zent {
namespace agent {
namespace http {

namespace {
const std::string kAnalyticsPath = "/v1/sinks/bt/";
const std::string kJsonContentType = "application/json";

// An empty string stands in when the collector returns no batch, because the body accessors
// dereference the pointer unchecked.
std::shared_ptr<const std::string> takeQueuedEvents(AppAgentState& state) {
  std::shared_ptr<const std::string> events = state.analyticsCollector().takeBatch();
  return events ? events : std::make_shared<const std::string>();
}
}  // namespace

AnalyticsDataRequest::AnalyticsDataRequest(const std::shared_ptr<AppAgentState>& state)
    : BaseRequest("POST", kAnalyticsPath, state->logger()), AgentRequestBase(state), body_(takeQueuedEvents(*state)) {}

AnalyticsDataRequest::AnalyticsDataRequest(const std::shared_ptr<AppAgentState>& state, std::string body)
    : BaseRequest("POST", kAnalyticsPath, state->logger()),
      AgentRequestBase(state),
      body_(std::make_shared<const std::string>(std::move(body))) {}

const std::string& AnalyticsDataRequest::name() const { return kRequestNameAnalyticsData; }
const std::string& AnalyticsDataRequest::contentType() const { return kJsonContentType; }

void AnalyticsDataRequest::handleResponse(ResponseStatus status, std::int32_t httpStatus, const char*,
                                          std::uint64_t) {
  // Releasing the slot drops the slot's share of this request.
  const std::shared_ptr<Request> self = keepAlive();
  if (status != ResponseStatus::SUCCESS) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "%1% request error {http status %2%}", name(), httpStatus);
  } else {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "%1% response {%2%}", name(), httpStatus);
  }
  // The state is locked only after logging, so the outcome is recorded even when the agent is
  // already gone.
  const std::shared_ptr<AppAgentState> state = lockAppAgentState();
  if (!state) {
    ZENT_LOG(logger(), kChannelProtobuf, LogLevel::WARN, "Attempting to access invalid agent state");
    return;
  }
  // Errors thrown while freeing the slot are logged here and do not reach whoever delivered the
  // response.
  try {
    state->appControllerSession().analyticsDataSlot.releaseIfHolds(this);
  } catch (const std::exception& e) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::ERROR, "Exception while handling %1% response: %2%", name(),
             e.what());
  } catch (...) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::ERROR, "Exception while handling %1% response: %2%", name(),
             "unknown exception");
  }
}

}  // namespace http
}  // namespace agent
}  // namespace zent
