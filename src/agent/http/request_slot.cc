#include "agent/http/request_slot.h"

namespace zent {
namespace agent {
namespace http {

RequestSlot::~RequestSlot() {
  pending_.reset();
  request_.reset();
}

void RequestSlot::install(std::shared_ptr<Request> request, HTTPDelegate& delegate) {
  // Dropping the previous request here cannot pull it from under its own
  // completion: a running completion holds a share of its request.
  request_ = std::move(request);
  // Keep our own share: sending may complete synchronously and refill the slot.
  const std::shared_ptr<Request> sending = request_;
  std::shared_ptr<PendingRequest> pending;
  try {
    pending = delegate.sendRequest(sending);
  } catch (...) {
    pending_.reset();
    throw;
  }
  if (request_ == sending) {
    pending_ = std::move(pending);
  }
  // Otherwise the request already completed and its completion refilled the
  // slot; its pending request is finished and simply dropped.
}

void RequestSlot::release() {
  // Moved out before dropping, so that a destructor reaching back into the
  // slot already sees it empty.
  std::shared_ptr<Request> request = std::move(request_);
  request.reset();
  std::shared_ptr<PendingRequest> pending = std::move(pending_);
  pending.reset();
}

bool RequestSlot::releaseIfHolds(const Request* request) {
  if (request == nullptr || request_.get() != request) return false;
  release();
  return true;
}

void RequestSlot::cancel() {
  // Our share keeps the pending request alive when cancel completes the
  // request at once and the completion refills or releases this slot.
  if (std::shared_ptr<PendingRequest> pending = pending_) pending->cancel();
}

void RequestSlot::abort() {
  if (std::shared_ptr<PendingRequest> pending = pending_) {
    pending->cancel();
    pending->wait();
  }
}

void RequestSlot::wait() {
  if (std::shared_ptr<PendingRequest> pending = pending_) pending->wait();
}

}  // namespace http
}  // namespace agent
}  // namespace zent
