#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace zent {
namespace agent {

class AppAgentStateServices;
class BusinessTransactionContext;
class CorrelationHeader;

// The memory contexts are made in: a block of a context's size is kept per
// thread when its context dies and serves the next context made on that
// thread (poisoned while it is kept: agent/kept_blocks.h). Larger sizes go
// straight to the allocator.
void* takeContextMemory(std::size_t bytes);
void giveContextMemory(void* block, std::size_t bytes) noexcept;

// Destroys a context made by makeContextInKeptMemory and gives its block back.
template <typename Context>
struct KeptContextDeleter {
  void operator()(Context* context) const noexcept {
    context->~Context();
    giveContextMemory(context, sizeof(Context));
  }
};

// A context of type Context (the context, or a test's subclass of it) in
// that memory, owned by the shared pointer returned. The owners' count is
// allocated apart: the block goes back when the context dies, while weak
// pointers to it (the context store, the slow-request timer) may live on.
// The constructor's failure releases the block and goes to the caller.
template <typename Context, typename... Args>
std::shared_ptr<Context> makeContextInKeptMemory(Args&&... args) {
  void* block = takeContextMemory(sizeof(Context));
  Context* context;
  try {
    context = new (block) Context(std::forward<Args>(args)...);
  } catch (...) {
    giveContextMemory(block, sizeof(Context));
    throw;
  }
  // Should the count's allocation fail, the deleter still runs.
  return std::shared_ptr<Context>(context, KeptContextDeleter<Context>());
}

// Makes the transaction contexts the registry starts and hands them out as
// shared pointers that own them. One factory is built and owned by the
// application agent state and lives as long as it. JavaScript thread only.
class BusinessTransactionFactory {
 public:
  BusinessTransactionFactory() = default;
  BusinessTransactionFactory(const BusinessTransactionFactory&) = delete;
  BusinessTransactionFactory& operator=(const BusinessTransactionFactory&) = delete;
  virtual ~BusinessTransactionFactory() = default;

  // Builds a context over the incoming header (null: the request came
  // without one, and the context holds an empty header) and the shared
  // agent state; name is the extra text the registry passes through (the
  // thread name). When construction fails the header is released and the
  // failure goes to the caller.
  virtual std::shared_ptr<BusinessTransactionContext> create(std::unique_ptr<CorrelationHeader> header,
                                                             std::shared_ptr<AppAgentStateServices> agentState,
                                                             const std::string& name);
};

}  // namespace agent
}  // namespace zent
