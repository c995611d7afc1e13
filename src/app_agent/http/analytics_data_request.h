#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/http/request.h"
#include "app_agent/http/agent_request_base.h"

namespace zent {
namespace agent {

class AppAgentState;

namespace http {

// Posts the queued analytics events to the analytics sink as one JSON array:
// POST "/v1/sinks/bt/". The answer is never read; every outcome is logged and
// frees the slot, and none touches the controller session's failure count.
// Events taken into a request are dropped whatever its outcome.
class AnalyticsDataRequest : public BaseRequest, public AgentRequestBase {
 public:
  // Takes the queued events out of the state's analytics collector. The state
  // must not be empty.
  explicit AnalyticsDataRequest(const std::shared_ptr<AppAgentState>& state);
  // With the events already taken: body is the JSON array text.
  AnalyticsDataRequest(const std::shared_ptr<AppAgentState>& state, std::string body);

  const std::string& name() const override;
  RequestDestination destination() const override { return RequestDestination::ANALYTICS; }
  const std::string& contentType() const override;
  std::uint64_t bodySize() const override { return body_->size(); }
  void writeBody(char* buffer) const override { body_->copy(buffer, body_->size()); }
  std::shared_ptr<const std::string> sharedBody() const override { return body_; }
  void handleResponse(ResponseStatus status, std::int32_t httpStatus, const char* data,
                      std::uint64_t length) override;

  const std::string& body() const { return *body_; }

 private:
  // Never null. Taken from the collector, its buffer goes back to the queue
  // when the request and every share handed out are done with it.
  std::shared_ptr<const std::string> body_;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
