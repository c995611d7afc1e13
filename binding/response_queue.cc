#include "response_queue.h"

#include <exception>
#include <utility>

#include "agent/log.h"

namespace zent {
namespace agent {

bool ResponseQueue::append(Closure closure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      closures_.push_back(std::move(closure));
      if (wake_) wake_();
      return true;
    }
  }
  // Refused: the closure dies here, outside the lock.
  return false;
}

bool ResponseQueue::takeFront(Closure& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closures_.empty()) return false;
  out = std::move(closures_.front());
  closures_.pop_front();
  return true;
}

std::size_t ResponseQueue::drain(Logger& logger) noexcept {
  std::size_t ran = 0;
  Closure closure;
  for (;;) {
    try {
      if (!takeFront(closure)) break;
    } catch (...) {
      // Only the lock can fail here; leave the rest for the next wake-up.
      ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Could not take a queued completion");
      break;
    }
    ++ran;
    try {
      closure();
    } catch (const std::exception& e) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Exception in a queued completion: %1%", e.what());
    } catch (...) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Exception in a queued completion: %1%", "unknown");
    }
    // Release what the closure holds (its payload) before taking the next.
    closure = nullptr;
  }
  return ran;
}

void ResponseQueue::close() {
  std::deque<Closure> leftovers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    leftovers.swap(closures_);
  }
  // Destroyed unrun, outside the lock.
}

}  // namespace agent
}  // namespace zent
