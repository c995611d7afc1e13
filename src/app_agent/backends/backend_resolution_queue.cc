/*
 * Moves a backend id through three sets: add puts it in queued_, filling a request copies it to
 * sent_ as well, and the controller's confirmation takes it out of both and into
 * resolvedByController_. Until then it goes out again with each request. As sent_ gains ids only
 * from queued_ and both lose them together, the queue's cap bounds it too.
 */
#include "app_agent/backends/backend_resolution_queue.h"

#include <google/protobuf/repeated_field.h>

#include "agent/log.h"

namespace zent {
namespace agent {

void BackendResolutionQueue::add(std::int64_t backendId) {
  // A header carries no backend id as 0; a negative one is no id either.
  if (backendId <= 0) return;
  if (resolvedByController_.count(backendId) > 0) return;
  if (sent_.count(backendId) > 0) return;
  if (queued_.count(backendId) > 0) return;
  // Checked after the duplicate tests, so an id already held is not counted as dropped; with 1000
  // waiting, a new one is refused until a confirmation makes room.
  if (queued_.size() >= kMaxQueuedIds) {
    if (droppedIds_++ == 0) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
               "Self-resolution queue holds its maximum of %1% backend ids; further ids are dropped", kMaxQueuedIds);
    }
    return;
  }
  queued_.insert(backendId);
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE, "adding backend id %1% to self-resolution queue", backendId);
}

void BackendResolutionQueue::fillBackendsToResolve(google::protobuf::RepeatedField<std::int64_t>& backendsToResolve) {
  for (const std::int64_t backendId : queued_) {
    backendsToResolve.Add(backendId);
    sent_.insert(backendId);
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE, "Self-resolved backend %1% will be sent to controller",
             backendId);
  }
}

void BackendResolutionQueue::markResolvedByController(std::int64_t backendId) {
  // An id queued but not yet sent stays queued here, so the next request still reports it.
  if (sent_.count(backendId) == 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
             "Backend %1% marked as resolved by controller, but was never sent for resolution", backendId);
    return;
  }
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Backend %1% marked as resolved by controller", backendId);
  rememberConfirmed(backendId);
  sent_.erase(backendId);
  queued_.erase(backendId);
}

void BackendResolutionQueue::rememberConfirmed(std::int64_t backendId) {
  // A repeat must not enter the deque twice, or evicting its older entry would erase an id still
  // listed.
  if (!resolvedByController_.insert(backendId).second) return;
  confirmedOrder_.push_back(backendId);
  while (confirmedOrder_.size() > kMaxConfirmedIds) {
    resolvedByController_.erase(confirmedOrder_.front());
    confirmedOrder_.pop_front();
    if (forgottenIds_++ == 0) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
               "Self-resolution keeps at most %1% confirmed backend ids; the oldest are forgotten", kMaxConfirmedIds);
    }
  }
}

}  // namespace agent
}  // namespace zent
