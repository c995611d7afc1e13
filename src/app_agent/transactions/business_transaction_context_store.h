#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "agent/logger.h"

namespace zent {
namespace agent {

class AppAgentDelegate;
class SlowRequestTarget;

// A context older than this is given up by the purge.
constexpr std::int64_t kContextPurgeAgeMillis = 300000;

// Remembers, in creation order, every transaction context the registry has
// started, without keeping it alive, and gives up those that have been
// running for more than five minutes: each is reported to the delegate as a
// dropped business transaction. Contexts are dropped oldest first, and the
// first young context ends a purge even when older ones (started earlier by
// their caller's own start time) follow it.
//
// Owned by the registry; lives as long as one agent state, and a state that
// is replaced drops its entries unreported. A stopped, destroyed context
// stays as an expired entry until a purge reaches it and removes it silently.
//
// Threads: add and purge run on the JavaScript thread and take the mutex
// exclusively. The purge holds no lock while it logs and while the delegate
// runs, so the delegate may call back into the agent (and into the store).
class BusinessTransactionContextStore : public Loggable {
 public:
  // now gives wall-clock milliseconds since the Unix epoch, the clock the
  // contexts' start times come from.
  BusinessTransactionContextStore(Logger& logger, AppAgentDelegate& delegate, std::function<std::int64_t()> now);
  BusinessTransactionContextStore(const BusinessTransactionContextStore&) = delete;
  BusinessTransactionContextStore& operator=(const BusinessTransactionContextStore&) = delete;

  // Appends the started context at the back, after dropping up to two
  // entries of destroyed contexts from each end.
  void add(const std::shared_ptr<SlowRequestTarget>& context);

  // Drops, from the front, expired entries and contexts that started more
  // than kContextPurgeAgeMillis ago; stops at the first younger one.
  void purge();

  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  AppAgentDelegate* delegate_;
  std::deque<std::weak_ptr<SlowRequestTarget>> contexts_;  // oldest at the front
  std::function<std::int64_t()> now_;
};

}  // namespace agent
}  // namespace zent
