#pragma once

#include <memory>

#include "agent/http/response_payload.h"

namespace zent {
namespace agent {
namespace http {

// Receives the outcomes of the native asynchronous client, once per request
// whose sendRequest returned a pending request, on an HTTP worker thread,
// after the payload is final. Every transfer is reported exactly once: a
// failure the HTTP library reports in an unexpected way arrives as ERROR. The
// implementation must not block the worker thread (the binding only queues the
// payload for the JavaScript thread, which calls deliverResponse).
class ResponseDelegate {
 public:
  ResponseDelegate() = default;
  ResponseDelegate(const ResponseDelegate&) = delete;
  ResponseDelegate& operator=(const ResponseDelegate&) = delete;
  virtual ~ResponseDelegate() = default;

  virtual void onResponse(const std::shared_ptr<ResponsePayload>& payload) = 0;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
