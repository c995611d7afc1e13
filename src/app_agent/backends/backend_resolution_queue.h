#pragma once

// The backend ids this agent resolved itself from incoming correlation
// headers (self-resolution), kept until the controller confirms them. Each
// objects-registration request carries every queued id; the controller's
// confirmation retires it for good.
//
// The ids come from outside (received headers), so the sets are capped:
// at most kMaxQueuedIds ids wait, and the confirmed set remembers only its
// newest kMaxConfirmedIds ids (a forgotten id may be queued once more). Ids
// that do not fit are counted; the first one logs a warning.
//
// One queue per application agent state; JavaScript thread only, no locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

#include "agent/logger.h"

namespace google {
namespace protobuf {
template <typename Element>
class RepeatedField;
}  // namespace protobuf
}  // namespace google

namespace zent {
namespace agent {

class BackendResolutionQueue : public Loggable {
 public:
  static constexpr std::size_t kMaxQueuedIds = 1000;
  static constexpr std::size_t kMaxConfirmedIds = 10000;

  explicit BackendResolutionQueue(Logger& logger) : Loggable(logger) {}
  BackendResolutionQueue(const BackendResolutionQueue&) = delete;
  BackendResolutionQueue& operator=(const BackendResolutionQueue&) = delete;

  // Queues an id resolved by this agent. Ids of 0 or less, confirmed, sent or
  // queued ids are ignored; a full queue counts the id as dropped.
  void add(std::int64_t backendId);
  // Appends every queued id to the request's backendsToResolve field and
  // remembers it as sent. The queue keeps the ids until confirmed.
  void fillBackendsToResolve(google::protobuf::RepeatedField<std::int64_t>& backendsToResolve);
  // The controller resolved the id: retired when it was sent, else only
  // logged.
  void markResolvedByController(std::int64_t backendId);

  bool isQueued(std::int64_t backendId) const { return queued_.count(backendId) > 0; }
  bool isSent(std::int64_t backendId) const { return sent_.count(backendId) > 0; }
  bool isResolvedByController(std::int64_t backendId) const { return resolvedByController_.count(backendId) > 0; }
  // Ids reported to the controller as self-resolved and not yet confirmed.
  bool hasSentIds() const { return !sent_.empty(); }
  std::size_t queuedCount() const { return queued_.size(); }
  std::size_t resolvedByControllerCount() const { return resolvedByController_.size(); }
  // Ids refused because the queue was full.
  std::uint64_t droppedIds() const { return droppedIds_; }
  // Confirmed ids forgotten to keep the confirmed set within its cap.
  std::uint64_t forgottenIds() const { return forgottenIds_; }

 private:
  void rememberConfirmed(std::int64_t backendId);

  std::unordered_set<std::int64_t> queued_;
  std::unordered_set<std::int64_t> sent_;
  std::unordered_set<std::int64_t> resolvedByController_;
  // The confirmed ids, oldest first.
  std::deque<std::int64_t> confirmedOrder_;
  std::uint64_t droppedIds_ = 0;
  std::uint64_t forgottenIds_ = 0;
};

}  // namespace agent
}  // namespace zent
