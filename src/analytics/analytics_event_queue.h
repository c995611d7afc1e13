#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "analytics/analytics_event.h"

namespace zent {
namespace agent {

// Finished analytics event texts waiting for their upload, oldest first.
//
// The queue is bounded by the total size of its pending texts: an event that
// would take it beyond the bound pushes out the oldest events first, and an
// event larger than the whole bound is not kept; every event lost that way is
// counted in `droppedEvents`.
//
// Not thread-safe: both owners (the agent library's collector and the
// profiling addon's recorder) use it from the JavaScript thread only.
class AnalyticsEventQueue {
 public:
  // 4 MiB of pending event text: a few thousand typical events.
  static constexpr std::size_t kDefaultMaxPendingBytes = 4 * 1024 * 1024;

  explicit AnalyticsEventQueue(bool nativeSdk = false, std::size_t maxPendingBytes = kDefaultMaxPendingBytes)
      : nativeSdk_(nativeSdk), maxPendingBytes_(maxPendingBytes) {}

  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  bool nativeSdk() const { return nativeSdk_; }

  // When enabled or native-SDK: builds the event's text and appends it.
  // Returns whether an event was built (it may still have been dropped by
  // the bound: see `droppedEvents`).
  bool queueEvent(const AnalyticsEventSource& source);

  // The length of the text queueEvent() wrote last (0 before the first).
  std::size_t lastEventBytes() const { return lastEventBytes_; }

  // A buffer or record grown beyond this by a large event is not kept for
  // the next one.
  static constexpr std::size_t kMaxKeptBufferBytes = 64 * 1024;

  // Appends one finished event text within the bound.
  void push(std::string eventText);

  // When events are pending: `out` becomes the batch text "[" e1 ", " e2 ...
  // "]" (each event keeping its own line ends) and the queue is emptied;
  // returns true. When none is pending, `out` is left untouched; returns false.
  bool takeEvents(std::string& out);

  // Takes the pending events themselves, oldest first, and empties the queue.
  std::deque<std::string> takePending();

  // Puts events taken earlier back in front of those queued since, in their
  // order, within the bound (the oldest go first).
  void putBack(std::deque<std::string> events);

  // The batch text of `events` into `out`; `out` untouched when empty.
  static bool joinBatch(const std::deque<std::string>& events, std::string& out);

  std::size_t size() const { return pending_.size(); }
  bool empty() const { return pending_.empty(); }
  std::size_t pendingBytes() const { return pendingBytes_; }
  std::size_t maxPendingBytes() const { return maxPendingBytes_; }
  // Events lost to the bound since construction.
  std::uint64_t droppedEvents() const { return droppedEvents_; }

 private:
  void dropOldestBeyondBound();

  std::deque<std::string> pending_;
  // Where queueEvent() writes each text (kept between events up to
  // kMaxKeptBufferBytes, except in sanitized builds).
  std::string scratch_;
  std::size_t lastEventBytes_ = 0;
  std::size_t pendingBytes_ = 0;
  std::uint64_t droppedEvents_ = 0;
  bool enabled_ = false;
  const bool nativeSdk_;
  const std::size_t maxPendingBytes_;
};

}  // namespace agent
}  // namespace zent
