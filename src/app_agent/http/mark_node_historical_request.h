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

// Asks the controller to mark this node as historical: POST
// "/controller/rest/mark-nodes-historical?application-component-node-ids=<node id>"
// with the body "{}" (under the protobuf content type the controller
// expects). Sent at shutdown, usually through the synchronous client, which
// does not deliver outcomes; a delivered outcome is only logged. The request
// stays in its slot until the next one replaces it.
class MarkNodeHistoricalRequest : public BaseRequest, public AgentRequestBase {
 public:
  static const std::string kPathPrefix;

  // The node id is the state's component node id at this moment (-1 while
  // unassigned). The state must not be empty.
  explicit MarkNodeHistoricalRequest(const std::shared_ptr<AppAgentState>& state);

  const std::string& name() const override;
  RequestDestination destination() const override { return RequestDestination::CONTROLLER; }
  const std::string& contentType() const override;
  std::uint64_t bodySize() const override { return body_.size(); }
  void writeBody(char* buffer) const override { body_.copy(buffer, body_.size()); }
  void handleResponse(ResponseStatus status, std::int32_t httpStatus, const char* data,
                      std::uint64_t length) override;

 private:
  const std::string body_ = "{}";
};

}  // namespace http
}  // namespace agent
}  // namespace zent
