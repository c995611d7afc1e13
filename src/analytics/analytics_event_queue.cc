#include "analytics/analytics_event_queue.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "agent/kept_memory.h"

namespace zent {
namespace agent {

// Batch buffers given back by released batches, kept for the next batches.
// A batch lent to the host is released only when the host's garbage
// collector frees its last view of it, which with uploads close together
// comes after several of them, for all of them at once: the buffers of that
// many batches are kept, so that the next ones are written into memory
// already touched instead of fresh pages (which cost more than the writing).
// Up to eight buffers, the largest first, each within twice the queue's bound
// and all within four times. Batches may be released on any thread. A kept
// buffer is poisoned until it is taken again (agent/kept_memory.h): a view
// of a released batch that is still read is reported.
class AnalyticsEventQueue::SpareBuffer {
 public:
  static constexpr std::size_t kMaxBuffers = 8;

  explicit SpareBuffer(std::size_t maxPendingBytes)
      : maxBufferBytes_(2 * maxPendingBytes), maxBytes_(4 * maxPendingBytes) {
    spares_.reserve(kMaxBuffers + 1);
  }
  SpareBuffer(const SpareBuffer&) = delete;
  SpareBuffer& operator=(const SpareBuffer&) = delete;
  ~SpareBuffer() { setPoisoned(false); }

  // The buffer keeps its size: its bytes up to there need no filling when
  // it takes a batch again.
  void giveBack(std::string& buffer) {
    if (buffer.capacity() > maxBufferBytes_) return;
    // A short text lives in the string itself: nothing worth keeping.
    if (buffer.capacity() <= std::string().capacity()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving strings writes into their buffers: the spares are usable while
    // they are moved about.
    setPoisoned(false);
    const auto at = std::find_if(spares_.begin(), spares_.end(),
                                 [&](const std::string& spare) { return spare.capacity() < buffer.capacity(); });
    spares_.insert(at, std::move(buffer));
    std::size_t kept = 0;
    std::size_t bytes = 0;
    while (kept < spares_.size() && kept < kMaxBuffers && bytes + spares_[kept].capacity() <= maxBytes_) {
      bytes += spares_[kept++].capacity();
    }
    spares_.resize(kept);
    setPoisoned(true);
  }

  // The largest spare when it holds at least `capacity` bytes.
  bool take(std::size_t capacity, std::string& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spares_.empty() || spares_.front().capacity() < capacity) return false;
    setPoisoned(false);
    out.swap(spares_.front());
    spares_.erase(spares_.begin());
    setPoisoned(true);
    return true;
  }

 private:
  void setPoisoned(bool poisoned) {
    for (const std::string& spare : spares_) {
      if (poisoned) {
        poisonKeptMemory(spare.data(), spare.capacity() + 1);
      } else {
        unpoisonKeptMemory(spare.data(), spare.capacity() + 1);
      }
    }
  }

  const std::size_t maxBufferBytes_;
  const std::size_t maxBytes_;
  std::mutex mutex_;
  // Largest first.
  std::vector<std::string> spares_;
};

namespace {

// The room made before an event is written: what the last one took, twice,
// and what the writer asks for to begin with.
constexpr std::size_t kEventRoom = 4096;

}  // namespace

// A taken batch whose buffer goes back to its queue's spare when released.
struct AnalyticsEventQueue::ReturnedBatch {
  ReturnedBatch(std::string t, std::shared_ptr<SpareBuffer> s)
      : text(std::move(t)), spare(std::move(s)) {}
  ReturnedBatch(const ReturnedBatch&) = delete;
  ReturnedBatch& operator=(const ReturnedBatch&) = delete;
  ~ReturnedBatch() {
    try {
      if (spare) spare->giveBack(text);
    } catch (...) {
      // The buffer is freed with the batch instead.
    }
  }
  std::string text;
  std::shared_ptr<SpareBuffer> spare;
};

AnalyticsEventQueue::AnalyticsEventQueue(bool nativeSdk, std::size_t maxPendingBytes)
    : nativeSdk_(nativeSdk), maxPendingBytes_(maxPendingBytes) {
  spare_ = std::make_shared<SpareBuffer>(maxPendingBytes_);
}

bool AnalyticsEventQueue::queueEvent(const AnalyticsEventSource& source) {
  if (!enabled_ && !nativeSdk_) {
    return false;
  }
  const std::size_t from = openEvent(2 * lastEventBytes_ + kEventRoom);
  const std::size_t room = text_.size();
  const std::size_t to = writeAnalyticsEventAt(source, text_, from);
  lastEventBytes_ = to - from;
  closeEvent(from, to);
  if (text_.size() > room && text_.size() - end_ > end_ + kMaxKeptBufferBytes) {
    // Room a large event made (written or dropped) is not kept.
    text_.resize(end_);
    text_.shrink_to_fit();
  }
  return true;
}

void AnalyticsEventQueue::push(std::string_view eventText) {
  if (eventText.size() > maxPendingBytes_) {
    ++droppedEvents_;
    return;
  }
  const std::size_t from = openEvent(eventText.size());
  std::memcpy(&text_[from], eventText.data(), eventText.size());
  closeEvent(from, from + eventText.size());
}

std::size_t AnalyticsEventQueue::openEvent(std::size_t bytes) {
  if (empty()) {
    // The queue starts over at the start of its buffer.
    reset();
    makeRoom(1 + bytes);
    text_[0] = '[';
    head_ = 0;
    return 1;
  }
  makeRoom(2 + bytes);
  text_[end_] = ',';
  text_[end_ + 1] = ' ';
  return end_ + 2;
}

void AnalyticsEventQueue::closeEvent(std::size_t from, std::size_t to) {
  const std::size_t length = to - from;
  if (length > maxPendingBytes_) {
    ++droppedEvents_;
    return;
  }
  end_ = to;
  lengths_.push_back(length);
  pendingBytes_ += length;
  dropOldestBeyondBound();
}

void AnalyticsEventQueue::makeRoom(std::size_t bytes) {
  const std::size_t needed = end_ + bytes;
  if (needed <= text_.size()) return;
  if (needed > text_.capacity()) {
    std::string larger;
    // The buffer of a released batch when it holds what is needed, with the
    // live part moved to its start; else a new one.
    const std::size_t live = end_ - head_;
    const bool spare = spare_ && spare_->take(live + bytes, larger);
    // A new buffer starting a batch is made as large as the last batch and
    // an eighth: untouched, its pages cost nothing, and the batch does not
    // go through the copies of a buffer doubled again and again.
    const std::size_t expected = live == 0 ? lastBatchBytes_ + lastBatchBytes_ / 8 : 0;
    if (!spare) larger.reserve(std::max({live + bytes, 2 * text_.capacity(), kEventRoom, expected}));
    if (larger.size() < live) larger.resize(live);
    std::memcpy(&larger[0], text_.data() + head_, live);
    text_.swap(larger);
    end_ = live;
    head_ = 0;
    if (end_ + bytes <= text_.size()) return;
  }
  // Filled a step at a time: a long buffer is not written far ahead of its
  // text. (A reused buffer is filled only beyond what it held before.)
  text_.resize(std::min(text_.capacity(), std::max(end_ + bytes, text_.size() + kAnalyticsEventGrowStep)));
}

void AnalyticsEventQueue::dropOldestBeyondBound() {
  while (pendingBytes_ > maxPendingBytes_ && size() > 1) {
    const std::size_t length = lengths_[first_++];
    pendingBytes_ -= length;
    // The next event's separator ", " becomes the batch's "[ ": its "["
    // right before the event.
    head_ += length + 2;
    text_[head_] = '[';
    ++droppedEvents_;
  }
  // The dropped head is cut off once it is longer than the rest, and the
  // lengths likewise: each byte moved at most once per byte dropped.
  if (head_ > end_ - head_) {
    std::memmove(&text_[0], &text_[head_], end_ - head_);
    end_ -= head_;
    head_ = 0;
  }
  if (first_ > lengths_.size() - first_) {
    lengths_.erase(lengths_.begin(), lengths_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

bool AnalyticsEventQueue::finishBatch(std::string& out) {
  if (empty()) {
    return false;
  }
  text_.resize(end_);
  text_ += ']';
  if (head_ > 0) text_.erase(0, head_);
  lastBatchBytes_ = std::min(text_.size(), 2 * maxPendingBytes_);
  out.swap(text_);
  std::string().swap(text_);
  reset();
  return true;
}

void AnalyticsEventQueue::reset() {
  head_ = 0;
  end_ = 0;
  first_ = 0;
  pendingBytes_ = 0;
  lengths_.clear();
  // Lengths of tiny events beyond a typical batch's count are not kept.
  if (lengths_.capacity() > kMaxKeptBufferBytes) std::vector<std::size_t>().swap(lengths_);
}

bool AnalyticsEventQueue::takeEvents(std::string& out) { return finishBatch(out); }

std::shared_ptr<const std::string> AnalyticsEventQueue::takeBatch() {
  std::string text;
  if (!finishBatch(text)) {
    return nullptr;
  }
  auto batch = std::make_shared<ReturnedBatch>(std::move(text), spare_);
  return std::shared_ptr<const std::string>(batch, &batch->text);
}

std::deque<std::string> AnalyticsEventQueue::takePending() {
  std::deque<std::string> taken;
  std::size_t at = head_ + 1;
  for (std::size_t i = first_; i < lengths_.size(); ++i) {
    taken.emplace_back(text_, at, lengths_[i]);
    at += lengths_[i] + 2;
  }
  // The batch's buffer goes with its events, as a taken batch's does.
  std::string().swap(text_);
  reset();
  return taken;
}

void AnalyticsEventQueue::putBack(std::deque<std::string> events) {
  // Keeping the newest events within the bound after each push keeps the
  // same events as cutting the whole sequence down once.
  std::deque<std::string> since = takePending();
  for (const std::string& event : events) push(event);
  for (const std::string& event : since) push(event);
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

}  // namespace agent
}  // namespace zent
