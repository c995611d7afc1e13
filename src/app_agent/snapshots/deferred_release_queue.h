#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zent {
namespace agent {

// Carries the last references of objects that must not die on the thread
// that happens to drop them. The scheduler thread hands over every strong
// reference it took to a transaction context; the JavaScript thread releases
// them, so a context whose handle JavaScript dropped meanwhile runs its
// destructor there. One queue serves every agent state of an agent (a
// retired context keeps its state alive), so it outlives them all.
//
// defer runs on any thread; releaseAll on the releasing thread.
class DeferredReleaseQueue {
 public:
  DeferredReleaseQueue() = default;
  DeferredReleaseQueue(const DeferredReleaseQueue&) = delete;
  DeferredReleaseQueue& operator=(const DeferredReleaseQueue&) = delete;
  // Releases what is still queued, on the destroying thread.
  ~DeferredReleaseQueue() = default;

  // Keeps the reference until the next releaseAll.
  void defer(std::shared_ptr<void> object);

  // Drops every queued reference on the calling thread, outside the queue's
  // lock, and returns how many there were. Cheap when the queue is empty.
  std::size_t releaseAll();

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<void>> pending_;  // under mutex_
  std::atomic<bool> hasPending_{false};         // set under mutex_, read without it
};

}  // namespace agent
}  // namespace zent
