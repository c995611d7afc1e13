#include "app_agent/transactions/business_transaction_factory.h"

#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

#include "agent/memory_reuse.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

namespace {

// The memory of contexts that died, kept for the next ones. A context is
// about a kilobyte: once the allocator's per-thread cache of that size runs
// dry, each one is served from its large bins. Shared by every factory of
// the process; each context is constructed anew in its block, so nothing of
// an earlier transaction carries over. A context's last owner may be on any
// thread (the slow-request timer, a snapshot hand-over), hence the mutex.
class ContextMemoryPool {
 public:
  static constexpr std::size_t kMaxKeptBlocks = 32;

  void* take() {
    if constexpr (kReuseMemory) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kept_ > 0) return blocks_[--kept_];
    }
    return ::operator new(sizeof(BusinessTransactionContext));
  }

  void give(void* block) noexcept {
    if constexpr (kReuseMemory) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kept_ < kMaxKeptBlocks) {
        blocks_[kept_++] = block;
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  std::mutex mutex_;
  void* blocks_[kMaxKeptBlocks] = {};
  std::size_t kept_ = 0;
};

ContextMemoryPool& contextMemoryPool() {
  // Never destroyed: a context may die during the process's static
  // destruction.
  static ContextMemoryPool* const pool = new ContextMemoryPool();
  return *pool;
}

struct PooledContextDeleter {
  void operator()(BusinessTransactionContext* context) const noexcept {
    context->~BusinessTransactionContext();
    contextMemoryPool().give(context);
  }
};

}  // namespace

std::shared_ptr<BusinessTransactionContext> BusinessTransactionFactory::create(
    std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentStateServices> agentState,
    const std::string& name) {
  ContextMemoryPool& pool = contextMemoryPool();
  void* block = pool.take();
  BusinessTransactionContext* context;
  try {
    // The context's constructor is protected; a failure releases the header.
    context = new (block) BusinessTransactionContext(std::move(header), std::move(agentState), name);
  } catch (...) {
    pool.give(block);
    throw;
  }
  // Should the owner's own allocation fail, the deleter still runs.
  return std::shared_ptr<BusinessTransactionContext>(context, PooledContextDeleter());
}

}  // namespace agent
}  // namespace zent
