#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
// The pending events are kept as the batch text itself, each event written
// straight into it: "[" e1 ", " e2 ... with the length of every event kept
// for dropping the oldest ones. Taking the batch closes it with "]" and hands
// the buffer over without copying; a batch taken with takeBatch() gives its
// buffer back when its last share is released, and the queue writes a later
// batch into it (a few spare buffers, bounded by the queue's bound).
//
// Not thread-safe: both owners (the agent library's collector and the
// profiling addon's recorder) use it from the JavaScript thread only. Only
// the release of a shared batch may happen on any thread.
class AnalyticsEventQueue {
 public:
  // 4 MiB of pending event text: a few thousand typical events.
  static constexpr std::size_t kDefaultMaxPendingBytes = 4 * 1024 * 1024;

  explicit AnalyticsEventQueue(bool nativeSdk = false, std::size_t maxPendingBytes = kDefaultMaxPendingBytes);
  AnalyticsEventQueue(const AnalyticsEventQueue&) = delete;
  AnalyticsEventQueue& operator=(const AnalyticsEventQueue&) = delete;

  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  bool nativeSdk() const { return nativeSdk_; }

  // When enabled or native-SDK: writes the event's text into the batch.
  // Returns whether an event was built (it may still have been dropped by
  // the bound: see `droppedEvents`).
  bool queueEvent(const AnalyticsEventSource& source);

  // The length of the text queueEvent() wrote last (0 before the first).
  std::size_t lastEventBytes() const { return lastEventBytes_; }

  // A record grown beyond this by a large event is not kept for the next
  // one; nor is room that a large event left beyond the batch.
  static constexpr std::size_t kMaxKeptBufferBytes = 64 * 1024;

  // Appends one finished event text within the bound.
  void push(std::string_view eventText);

  // When events are pending: `out` becomes the batch text "[" e1 ", " e2 ...
  // "]" (each event keeping its own line ends) and the queue is emptied;
  // returns true. When none is pending, `out` is left untouched; returns false.
  bool takeEvents(std::string& out);

  // The same batch text, shared; null when none is pending. Its buffer comes
  // back to the queue once every share is released, on whatever thread.
  std::shared_ptr<const std::string> takeBatch();

  // Takes the pending events themselves, oldest first, and empties the queue.
  std::deque<std::string> takePending();

  // Puts events taken earlier back in front of those queued since, in their
  // order, within the bound (the oldest go first).
  void putBack(std::deque<std::string> events);

  // The batch text of `events` into `out`; `out` untouched when empty.
  static bool joinBatch(const std::deque<std::string>& events, std::string& out);

  std::size_t size() const { return lengths_.size() - first_; }
  bool empty() const { return size() == 0; }
  std::size_t pendingBytes() const { return pendingBytes_; }
  std::size_t maxPendingBytes() const { return maxPendingBytes_; }
  // Events lost to the bound since construction.
  std::uint64_t droppedEvents() const { return droppedEvents_; }

 private:
  class SpareBuffer;
  struct ReturnedBatch;

  // The separator before the next event ("[" or ", "), written at end_ with
  // room for `bytes` after it; returns where the event starts.
  std::size_t openEvent(std::size_t bytes);
  // Keeps the event written from `from` to `to` within the bound, or drops it.
  void closeEvent(std::size_t from, std::size_t to);
  // At least `bytes` of room after end_.
  void makeRoom(std::size_t bytes);
  void dropOldestBeyondBound();
  bool finishBatch(std::string& out);
  void reset();

  // The batch: text_[head_] is its "[", end_ where its last event ends. Bytes
  // up to text_.size() are room for the next events.
  std::string text_;
  std::size_t head_ = 0;
  std::size_t end_ = 0;
  // The length of every event written, the pending ones from first_ on.
  std::vector<std::size_t> lengths_;
  std::size_t first_ = 0;
  // Where given-back batch buffers wait.
  std::shared_ptr<SpareBuffer> spare_;
  std::size_t lastEventBytes_ = 0;
  // The length of the last batch taken, within twice the bound: a new
  // buffer is made that large at once instead of growing to it.
  std::size_t lastBatchBytes_ = 0;
  std::size_t pendingBytes_ = 0;
  std::uint64_t droppedEvents_ = 0;
  bool enabled_ = false;
  const bool nativeSdk_;
  const std::size_t maxPendingBytes_;
};

}  // namespace agent
}  // namespace zent
