#pragma once

#include <memory>
#include <utility>

#include "agent/http/http_delegate.h"
#include "agent/http/pending_request.h"
#include "agent/http/request.h"

namespace zent {
namespace agent {
namespace http {

// Holds the request in flight of one kind and its pending request; a kind
// never has two requests in flight. Busy while a pending request is held.
//
// Ownership is shared so that nothing is deleted under a running call: the
// completion of a request holds its own share while its hooks release or
// refill the slot, and cancel/abort/wait hold a share of the pending request
// while a transport that completes inside cancel refills the slot.
class RequestSlot {
 public:
  RequestSlot() = default;
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  // Drops the pending request, then the request.
  ~RequestSlot();

  // Builds a new request of kind K from args, stores it in place of the one
  // held (which is simply dropped: callers fill a slot only when it is not
  // busy, or from the completion of the slot's own request), sends it through
  // the delegate and stores the pending request (empty when nothing was sent).
  // Returns the new request.
  template <typename K, typename... Args>
  std::shared_ptr<K> send(HTTPDelegate& delegate, Args&&... args) {
    auto request = std::make_shared<K>(std::forward<Args>(args)...);
    install(request, delegate);
    return request;
  }

  // The same for a request built beforehand (one whose construction tells
  // whether it is worth sending).
  void send(HTTPDelegate& delegate, std::shared_ptr<Request> request) { install(std::move(request), delegate); }

  // Drops the request, then the pending request.
  void release();
  // Releases the slot only when it still holds this request (a completion
  // that re-sent through the slot keeps its fresh request). Returns whether
  // it released.
  bool releaseIfHolds(const Request* request);

  // When a pending request is held: cancel it (no wait).
  void cancel();
  // When a pending request is held: cancel it, then wait for it.
  void abort();
  // When a pending request is held: wait for it.
  void wait();

  bool busy() const { return pending_ != nullptr; }
  const std::shared_ptr<Request>& request() const { return request_; }
  PendingRequest* pending() const { return pending_.get(); }

 private:
  void install(std::shared_ptr<Request> request, HTTPDelegate& delegate);

  std::shared_ptr<Request> request_;
  std::shared_ptr<PendingRequest> pending_;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
