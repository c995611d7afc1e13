#pragma once

#include <memory>

#include "agent/http/pending_request.h"
#include "agent/http/response_payload.h"

namespace zent {
namespace agent {
namespace http {

// The pending request of the asynchronous native client. Destroying it
// neither cancels nor waits: a request still in flight is delivered as usual.
class NativePendingRequest : public PendingRequest {
 public:
  // The exchange's cancellation source and completion task belong to the
  // HTTP library; they stay behind this opaque handle.
  struct Exchange;

  NativePendingRequest(std::shared_ptr<ResponsePayload> payload, std::shared_ptr<Exchange> exchange);
  ~NativePendingRequest() override;

  // Marks the payload cancelled and, unless its completion has begun, aborts
  // the transfer; the request is then delivered as ABORTED. Idempotent.
  void cancel() override;
  // Blocks until the completion step (and so onResponse) has finished.
  void wait() override;

 private:
  std::shared_ptr<ResponsePayload> payload_;
  std::shared_ptr<Exchange> exchange_;
};

// The pending request of the synchronous client, whose request has already
// finished: cancel and wait do nothing.
class EmptyNativePendingRequest : public PendingRequest {
 public:
  void cancel() override {}
  void wait() override {}
};

}  // namespace http
}  // namespace agent
}  // namespace zent
