#include "app_agent/transactions/business_transaction_factory.h"

#include <cstddef>
#include <new>
#include <utility>

#include "agent/kept_blocks.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

namespace {

// The memory of contexts that died on this thread, kept for the next ones it
// makes. A context is over a kilobyte: once the allocator's per-thread cache
// of that size runs dry, each one is served from its large bins. A context
// whose last owner is another thread (the slow-request timer, a snapshot
// hand-over) leaves its block there. Every block is large enough for a
// context or a test's subclass of it.
struct ContextMemoryTag;
using ContextMemory = KeptBlocks<ContextMemoryTag, sizeof(BusinessTransactionContext) + 128, 16>;

}  // namespace

void* takeContextMemory(std::size_t bytes) {
  if (bytes > ContextMemory::kBlockBytes) return ::operator new(bytes);
  return ContextMemory::take();
}

void giveContextMemory(void* block, std::size_t bytes) noexcept {
  if (bytes > ContextMemory::kBlockBytes) {
    ::operator delete(block);
    return;
  }
  ContextMemory::give(block);
}

std::shared_ptr<BusinessTransactionContext> BusinessTransactionFactory::create(
    std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentStateServices> agentState,
    const std::string& name) {
  return makeContextInKeptMemory<BusinessTransactionContext>(std::move(header), std::move(agentState), name);
}

}  // namespace agent
}  // namespace zent
