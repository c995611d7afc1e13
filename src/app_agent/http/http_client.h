#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "agent/http/analytics_info.h"
#include "agent/http/controller_info.h"
#include "agent/http/http_delegate.h"
#include "agent/http/response_delegate.h"
#include "agent/logger.h"

namespace zent {
namespace agent {
namespace http {

struct ClientSettings;

// Turns the connection records into ready-made settings for the two
// destinations of a request (controller and analytics sink): base URI,
// timeout, controller credentials, proxy and trust store. A client whose
// set-up failed stays disabled and sends nothing. The HTTP library's types
// stay in the source files.
class BaseHTTPClient : public HTTPDelegate, public Loggable {
 public:
  BaseHTTPClient(const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo, Logger& logger,
                 std::chrono::milliseconds timeout);
  ~BaseHTTPClient() override;
  BaseHTTPClient(const BaseHTTPClient&) = delete;
  BaseHTTPClient& operator=(const BaseHTTPClient&) = delete;

  const ControllerInfo& controllerInfo() const override { return controllerInfo_; }
  const AnalyticsInfo& analyticsInfo() const override { return analyticsInfo_; }
  bool initialized() const { return initialized_; }

 protected:
  const ClientSettings& settings() const { return *settings_; }

 private:
  void setUp(std::chrono::milliseconds timeout);

  std::unique_ptr<ClientSettings> settings_;
  ControllerInfo controllerInfo_;
  AnalyticsInfo analyticsInfo_;
  bool initialized_ = false;
};

// The asynchronous native transport: each request goes out on a fresh
// library client; its outcome is handed, once, to the response delegate on
// one of the library's worker threads. The client, its logger and the
// delegate must outlive every request it started.
class Client : public BaseHTTPClient {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};

  Client(ResponseDelegate& responseDelegate, const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo,
         Logger& logger, std::chrono::milliseconds timeout = kRequestTimeout);

  std::unique_ptr<PendingRequest> sendRequest(const std::shared_ptr<Request>& request) override;

 private:
  ResponseDelegate* responseDelegate_;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
