#pragma once

#include <node_api.h>

#include <memory>

#include "agent/http/http_delegate.h"

namespace zent {
namespace agent {

class AgentWrapper;
class Logger;

// The host HTTP road: each request is handed, as a JSHttpRequest, to the
// "sendRequest" function of the JavaScript delegate, which performs it with
// Node.js's own HTTP stack and reports the outcome through onComplete.
// JavaScript thread only.
class NodeHTTPDelegate : public HTTPDelegate {
 public:
  NodeHTTPDelegate(const AgentWrapper& nodeAgent, ControllerInfo controllerInfo, AnalyticsInfo analyticsInfo,
                   napi_env env, Logger& logger)
      : nodeAgent_(nodeAgent),
        controllerInfo_(std::move(controllerInfo)),
        analyticsInfo_(std::move(analyticsInfo)),
        env_(env),
        logger_(logger) {}

  // Null when nothing was sent: the delegate has no "sendRequest" function
  // (nothing thrown), the host's function threw (its exception stays
  // pending), a Node-API call failed (the last error thrown), or the host
  // returned no object (the request may still complete through onComplete).
  std::unique_ptr<http::PendingRequest> sendRequest(const std::shared_ptr<http::Request>& request) override;
  const ControllerInfo& controllerInfo() const override { return controllerInfo_; }
  const AnalyticsInfo& analyticsInfo() const override { return analyticsInfo_; }

 private:
  const AgentWrapper& nodeAgent_;
  const ControllerInfo controllerInfo_;
  const AnalyticsInfo analyticsInfo_;
  const napi_env env_;
  Logger& logger_;
};

}  // namespace agent
}  // namespace zent
