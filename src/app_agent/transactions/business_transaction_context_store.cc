#include "app_agent/transactions/business_transaction_context_store.h"

#include <exception>
#include <mutex>
#include <utility>

#include "agent/log.h"
#include "app_agent/app_agent_delegate.h"
#include "app_agent/snapshots/slow_request_target.h"

namespace zent {
namespace agent {

BusinessTransactionContextStore::BusinessTransactionContextStore(Logger& logger, AppAgentDelegate& delegate,
                                                                 std::function<std::int64_t()> now)
    : Loggable(logger), delegate_(&delegate), now_(std::move(now)) {}

void BusinessTransactionContextStore::add(const std::shared_ptr<SlowRequestTarget>& context) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // Entries of contexts already gone leave from both ends as new ones come
  // (two at most per end and add, so each add stays short): contexts that
  // end before the next starts, or in the order they started, leave no
  // entries behind for the purge, and their owners' counts go back to the
  // allocator on this thread, where the next context's count is made. The
  // live contexts keep their order.
  for (int dropped = 0; dropped < 2 && !contexts_.empty() && contexts_.back().expired(); ++dropped) {
    contexts_.pop_back();
  }
  for (int dropped = 0; dropped < 2 && !contexts_.empty() && contexts_.front().expired(); ++dropped) {
    contexts_.pop_front();
  }
  contexts_.emplace_back(context);
}

std::size_t BusinessTransactionContextStore::size() const {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  return contexts_.size();
}

void BusinessTransactionContextStore::purge() {
  const std::int64_t now = now_();
  std::unique_lock<std::shared_mutex> lock(mutex_);
  while (!contexts_.empty()) {
    std::shared_ptr<SlowRequestTarget> context = contexts_.front().lock();
    if (!context) {
      contexts_.pop_front();
      continue;
    }
    if (context->getStartTime() + kContextPurgeAgeMillis >= now) break;
    contexts_.pop_front();
    lock.unlock();
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Purge BT context %1%", context->logIdentity());
    try {
      delegate_->businessTransactionDropped(context->businessTransactionContext());
    } catch (const std::exception& e) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "Failed to report a purged BT context: %1%", e.what());
    } catch (...) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "Failed to report a purged BT context");
    }
    // Let go of the context before the lock is taken again: when this was its
    // last owner, its destructor runs outside the store's lock.
    context.reset();
    lock.lock();
  }
}

}  // namespace agent
}  // namespace zent
