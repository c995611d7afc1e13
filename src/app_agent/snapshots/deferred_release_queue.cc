#include "app_agent/snapshots/deferred_release_queue.h"

#include <utility>

namespace zent {
namespace agent {

void DeferredReleaseQueue::defer(std::shared_ptr<void> object) {
  if (!object) return;
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(std::move(object));
  hasPending_.store(true, std::memory_order_release);
}

std::size_t DeferredReleaseQueue::releaseAll() {
  // A reference deferred just after this check is released the next time.
  if (!hasPending_.load(std::memory_order_acquire)) return 0;
  std::vector<std::shared_ptr<void>> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(pending_);
    hasPending_.store(false, std::memory_order_relaxed);
  }
  return released.size();  // the destructors run here, unlocked
}

std::size_t DeferredReleaseQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

}  // namespace agent
}  // namespace zent
