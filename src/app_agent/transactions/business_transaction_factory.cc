#include "app_agent/transactions/business_transaction_factory.h"

#include <cstddef>
#include <new>
#include <utility>

#include "agent/memory_reuse.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

namespace {

// The memory of contexts that died on this thread, kept for the next ones it
// makes. A context is over a kilobyte: once the allocator's per-thread cache
// of that size runs dry, each one is served from its large bins. Each context
// is constructed anew in its block, so nothing of an earlier transaction
// carries over. Per thread, so no lock: a context whose last owner is another
// thread (the slow-request timer, a snapshot hand-over) leaves its block
// there. Trivially destructible, so it stays usable after the thread's
// ContextMemoryRelease has run (then blocks go straight back).
struct ContextMemory {
  static constexpr std::size_t kMaxKeptBlocks = 16;
  void* blocks[kMaxKeptBlocks];
  std::size_t kept;
  bool releaseRegistered;
  bool closed;
};
thread_local ContextMemory tContextMemory{};

// Every block is this large: a context, its shared owner's count and room
// for a test's subclass.
constexpr std::size_t kContextBlockBytes = sizeof(BusinessTransactionContext) + 128;

// Frees the thread's kept blocks when the thread ends.
struct ContextMemoryRelease {
  ~ContextMemoryRelease() {
    ContextMemory& memory = tContextMemory;
    memory.closed = true;
    while (memory.kept > 0) ::operator delete(memory.blocks[--memory.kept]);
  }
};

}  // namespace

void* takeContextMemory(std::size_t bytes) {
  if (bytes > kContextBlockBytes) return ::operator new(bytes);
  if constexpr (kReuseMemory) {
    ContextMemory& memory = tContextMemory;
    if (memory.kept > 0) return memory.blocks[--memory.kept];
  }
  return ::operator new(kContextBlockBytes);
}

void giveContextMemory(void* block, std::size_t bytes) noexcept {
  if (bytes > kContextBlockBytes) {
    ::operator delete(block);
    return;
  }
  if constexpr (kReuseMemory) {
    ContextMemory& memory = tContextMemory;
    if (!memory.closed && memory.kept < ContextMemory::kMaxKeptBlocks) {
      if (!memory.releaseRegistered) {
        // Made (and its destructor registered) the first time a block is
        // kept on the thread.
        thread_local ContextMemoryRelease release;
        memory.releaseRegistered = true;
      }
      memory.blocks[memory.kept++] = block;
      return;
    }
  }
  ::operator delete(block);
}

std::shared_ptr<BusinessTransactionContext> BusinessTransactionFactory::create(
    std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentStateServices> agentState,
    const std::string& name) {
  // The context and its shared owner's count in one block.
  return makeContextInKeptMemory<BusinessTransactionContext>(std::move(header), std::move(agentState), name);
}

}  // namespace agent
}  // namespace zent
