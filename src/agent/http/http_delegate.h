#pragma once

#include <memory>

#include "agent/http/analytics_info.h"
#include "agent/http/controller_info.h"
#include "agent/http/pending_request.h"
#include "agent/http/request.h"

namespace zent {
namespace agent {

// The one way out for requests to the controller and the analytics sink.
// Implemented by the native clients and by the host transport of the binding.
class HTTPDelegate {
 public:
  // Starts sending. The transport keeps only a weak reference to the request
  // (ResponsePayload::request); the request's owner keeps it alive. Returns
  // the pending request (owned by the caller), or null when nothing was sent:
  // then no completion follows. Otherwise exactly one handleResponse follows,
  // on the JavaScript thread, unless the request was released before its
  // outcome arrived (the outcome is then dropped).
  virtual std::unique_ptr<http::PendingRequest> sendRequest(const std::shared_ptr<http::Request>& request) = 0;
  virtual const ControllerInfo& controllerInfo() const = 0;
  virtual const AnalyticsInfo& analyticsInfo() const = 0;
  virtual ~HTTPDelegate() = default;
};

}  // namespace agent
}  // namespace zent
