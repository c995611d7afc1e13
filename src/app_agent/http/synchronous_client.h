#pragma once

#include <chrono>
#include <memory>

#include "app_agent/http/http_client.h"

namespace zent {
namespace agent {
namespace http {

// Sends one request and returns only when it has finished, at most about
// one second later whatever the server does. The outcome is logged, never
// delivered: the request's handleResponse is not called.
class SynchronousClient : public BaseHTTPClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{1000};

  SynchronousClient(const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo, Logger& logger);

  // Null when the client is disabled; otherwise an EmptyNativePendingRequest.
  std::unique_ptr<PendingRequest> sendRequest(const std::shared_ptr<Request>& request) override;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
