#pragma once

#include <memory>

namespace zent {
namespace agent {
namespace http {

// Handle of one request in flight, returned by HTTPDelegate::sendRequest and
// owned by the caller (the request's slot).
class PendingRequest {
 public:
  PendingRequest() = default;
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  virtual ~PendingRequest() = default;

  // Asks the transport to abort the exchange; the request then completes with
  // ABORTED unless it had already finished. A transport may complete the
  // request inside cancel (the host road does); the completion may then refill
  // the slot that owns this object, so callers keep their own share of it for
  // the length of the call (RequestSlot does).
  virtual void cancel() = 0;
  // Blocks until the request's completion has been handed to its delivery.
  virtual void wait() = 0;
};

using PendingRequestPtr = std::unique_ptr<PendingRequest>;

}  // namespace http
}  // namespace agent
}  // namespace zent
