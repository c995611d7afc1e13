#include "analytics/analytics_event_queue.h"

#include <utility>

#include "agent/memory_reuse.h"

namespace zent {
namespace agent {

bool AnalyticsEventQueue::queueEvent(const AnalyticsEventSource& source) {
  if (!enabled_ && !nativeSdk_) {
    return false;
  }
  // Written into the reused buffer, kept in a text of its own size.
  const std::size_t length = writeAnalyticsEventOver(source, scratch_);
  lastEventBytes_ = length;
  push(std::string(scratch_.data(), length));
  if (!kReuseMemory || scratch_.size() > kMaxKeptBufferBytes) std::string().swap(scratch_);
  return true;
}

void AnalyticsEventQueue::push(std::string eventText) {
  if (eventText.size() > maxPendingBytes_) {
    ++droppedEvents_;
    return;
  }
  pendingBytes_ += eventText.size();
  pending_.push_back(std::move(eventText));
  dropOldestBeyondBound();
}

bool AnalyticsEventQueue::takeEvents(std::string& out) {
  if (!joinBatch(pending_, out)) {
    return false;
  }
  pending_.clear();
  pendingBytes_ = 0;
  return true;
}

std::deque<std::string> AnalyticsEventQueue::takePending() {
  std::deque<std::string> taken;
  taken.swap(pending_);
  pendingBytes_ = 0;
  return taken;
}

void AnalyticsEventQueue::putBack(std::deque<std::string> events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->size() > maxPendingBytes_) {
      ++droppedEvents_;
      continue;
    }
    pendingBytes_ += it->size();
    pending_.push_front(std::move(*it));
  }
  dropOldestBeyondBound();
}

bool AnalyticsEventQueue::joinBatch(const std::deque<std::string>& events, std::string& out) {
  if (events.empty()) {
    return false;
  }
  std::size_t length = 2 + 2 * (events.size() - 1);
  for (const std::string& event : events) {
    length += event.size();
  }
  std::string batch;
  batch.reserve(length);
  batch += '[';
  bool first = true;
  for (const std::string& event : events) {
    if (!first) {
      batch += ", ";
    }
    first = false;
    batch += event;
  }
  batch += ']';
  out = std::move(batch);
  return true;
}

void AnalyticsEventQueue::dropOldestBeyondBound() {
  while (pendingBytes_ > maxPendingBytes_ && !pending_.empty()) {
    pendingBytes_ -= pending_.front().size();
    pending_.pop_front();
    ++droppedEvents_;
  }
}

}  // namespace agent
}  // namespace zent
