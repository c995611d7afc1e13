#include "app_agent/http/native_pending_request.h"

#include "app_agent/http/http_client_detail.h"

namespace zent {
namespace agent {
namespace http {

NativePendingRequest::NativePendingRequest(std::shared_ptr<ResponsePayload> payload,
                                           std::shared_ptr<Exchange> exchange)
    : payload_(std::move(payload)), exchange_(std::move(exchange)) {}

NativePendingRequest::~NativePendingRequest() = default;

void NativePendingRequest::cancel() {
  payload_->cancelled = true;
  if (!payload_->completed) exchange_->cancellationSource.cancel();
}

void NativePendingRequest::wait() {
  try {
    exchange_->completion.wait();
  } catch (...) {
    // The completion step catches everything itself; nothing to report here.
  }
}

}  // namespace http
}  // namespace agent
}  // namespace zent
