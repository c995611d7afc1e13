#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace zent {
namespace agent {

class Logger;

// Completions of the native HTTP road, carried from the HTTP client's worker
// threads onto the JavaScript thread of one Node.js environment. Workers
// append; the environment's async callback drains. Free of Node.js headers.
//
// The lock is held only to append one closure (and wake the JavaScript
// thread), or to take the front one out: a worker never waits for
// JavaScript, and a closure may append further completions, which run in the
// same drain.
class ResponseQueue {
 public:
  using Closure = std::function<void()>;

  // `wake` (may be empty) is called after each accepted append, under the
  // lock, so that once close() has returned it is never called again and the
  // wake-up handle can be closed. It must not block.
  explicit ResponseQueue(std::function<void()> wake = nullptr) : wake_(std::move(wake)) {}
  ResponseQueue(const ResponseQueue&) = delete;
  ResponseQueue& operator=(const ResponseQueue&) = delete;
  // Closures still queued are destroyed without being run.
  ~ResponseQueue() = default;

  // Any thread. Appends at the back, wakes the JavaScript thread and returns
  // true; once the queue is closed the closure is refused (destroyed unrun)
  // and false is returned.
  bool append(Closure closure);

  // The JavaScript thread. Runs the queued closures from the front, each
  // taken out before it runs, until the queue is found empty; returns how
  // many ran. An exception escaping a closure is logged at ERROR on channel
  // "agent" and the drain goes on with the next.
  std::size_t drain(Logger& logger) noexcept;

  // Refuses every later append and destroys the queued closures unrun (the
  // environment is going away). Idempotent.
  void close();

 private:
  // Takes the front closure into `out`; false when the queue is empty.
  bool takeFront(Closure& out);

  const std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<Closure> closures_;
  bool closed_ = false;
};

}  // namespace agent
}  // namespace zent
