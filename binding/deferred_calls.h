#pragma once

#include <deque>
#include <functional>

namespace zent {
namespace agent {

class Logger;

// Calls held back while the agent is inside a send, an answer, or a method
// that reads the host's request through getters, on the JavaScript thread,
// run in order once the outermost of them returns. An onComplete that
// JavaScript makes inside the sendRequest of its own request or inside a
// request getter, or a delegate callback raised while an answer is handled,
// would otherwise re-enter the agent half-way through the operation that
// caused it (a configuration answer replacing the rules it walks).
//
// JavaScript thread only: no lock. Free of Node.js headers.
class DeferredCalls {
 public:
  using Call = std::function<void()>;

  // Marks a send or an answer in progress for its lifetime. Leaving the
  // outermost scope runs the held calls, in the order they were deferred,
  // including those deferred while they run; an exception escaping one is
  // logged at ERROR on channel "agent" and the next one runs.
  class Scope {
   public:
    Scope(DeferredCalls& calls, Logger& logger) : calls_(calls), logger_(logger) { ++calls_.depth_; }
    ~Scope() { calls_.leave(logger_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DeferredCalls& calls_;
    Logger& logger_;
  };

  DeferredCalls() = default;
  DeferredCalls(const DeferredCalls&) = delete;
  DeferredCalls& operator=(const DeferredCalls&) = delete;
  // Calls still held are destroyed without being run.
  ~DeferredCalls() = default;

  // True while some scope is open (or held calls are running): a call made
  // now must be deferred.
  bool active() const { return depth_ > 0; }
  // Holds the call until the outermost scope is left. Callers defer only
  // while active(); a call deferred otherwise runs when the next scope ends.
  void defer(Call call) { pending_.push_back(std::move(call)); }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  void leave(Logger& logger) noexcept;

  int depth_ = 0;
  std::deque<Call> pending_;
};

}  // namespace agent
}  // namespace zent
