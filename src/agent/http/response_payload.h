#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/http/request.h"

namespace zent {
namespace agent {

class Logger;

namespace http {

// The outcome of one request of the native client, held by shared pointer by
// the steps of its completion chain, the pending request and the delivery.
struct ResponsePayload {
  explicit ResponsePayload(std::weak_ptr<Request> req) : request(std::move(req)) {}
  ResponsePayload(const ResponsePayload&) = delete;
  ResponsePayload& operator=(const ResponsePayload&) = delete;

  // Whose handleResponse receives the outcome. Weak: the request's slot owns
  // it, and an outcome that outlives the request is dropped.
  std::weak_ptr<Request> request;
  ResponseStatus status = ResponseStatus::SUCCESS;
  std::int32_t httpStatus = 0;  // stays 0 when no response arrived
  std::string body;             // filled only for a response that passed every check
  std::atomic<bool> completed{false};  // the completion step has begun
  std::atomic<bool> cancelled{false};  // set by cancel
};

using ResponsePayloadPtr = std::shared_ptr<ResponsePayload>;

// Delivers an outcome on the JavaScript thread: calls the request's
// handleResponse while holding a share of the request, so that the completion
// may release its own slot. A request that no longer exists gets nothing: the
// outcome is dropped with a DEBUG line on channel "agent". Exceptions are
// caught and logged here; nothing escapes to the caller (a libuv callback or
// the host transport).
void deliverResponse(const std::weak_ptr<Request>& request, ResponseStatus status, std::int32_t httpStatus,
                     const char* data, std::uint64_t length, Logger& logger) noexcept;
void deliverResponse(const ResponsePayload& payload, Logger& logger) noexcept;

}  // namespace http
}  // namespace agent
}  // namespace zent
