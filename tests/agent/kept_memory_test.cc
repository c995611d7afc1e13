#include "agent/kept_memory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/kept_blocks.h"
#include "analytics/analytics_event_queue.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_factory.h"
#include "support/analytics_samples.h"
#include "support/capturing_logger.h"
#include "support/child_process.h"
#include "support/fake_exit_call_owner.h"

namespace zent {
namespace agent {
namespace {

using testing::runInChild;

struct TestBlocksTag;
using TestBlocks = KeptBlocks<TestBlocksTag, 96, 4>;

// One byte of memory that a pool keeps, read the way a stale pointer to the
// object that lived there would read it.
unsigned char touch(const void* memory, std::size_t offset) {
  return static_cast<const volatile unsigned char*>(memory)[offset];
}

// Each case ends an object whose memory its pool, room or spare keeps, and
// returns a read of that memory (the use after the object's end).
struct UseAfterEnd {
  const char* what;
  std::function<std::function<void()>()> endObject;
};

std::vector<UseAfterEnd> useAfterEndCases() {
  return {
      {"a block kept per thread",
       [] {
         void* block = TestBlocks::take();
         TestBlocks::give(block);
         return std::function<void()>([block] { touch(block, 40); });
       }},
      {"a context's kept memory",
       [] {
         void* block = takeContextMemory(sizeof(BusinessTransactionContext));
         giveContextMemory(block, sizeof(BusinessTransactionContext));
         return std::function<void()>([block] { touch(block, sizeof(BusinessTransactionContext) / 2); });
       }},
      {"an exit call's kept block",
       [] {
         static testing::CapturingLogger logger;
         static DataFilterSet filters(logger);
         static testing::FakeExitCallOwner owner(&filters);
         auto* call = new ExitCall(owner, ExitCallKind::SYNCHRONOUS, "HTTP", "sub", "", false, "", -1);
         delete call;
         return std::function<void()>([call] { touch(call, sizeof(ExitCall) - 8); });
       }},
      {"a context's exit-call room",
       [] {
         static ExitCallNodeRoom room;
         ExitCallNodeAllocator<void*> allocator(room);
         void** node = allocator.allocate(1);
         *node = nullptr;
         allocator.deallocate(node, 1);
         return std::function<void()>([node] { touch(node, 0); });
       }},
      {"a released analytics batch",
       [] {
         static AnalyticsEventQueue queue;
         queue.setEnabled(true);
         queue.queueEvent(test::fullAnalyticsEvent().source());
         std::shared_ptr<const std::string> batch = queue.takeBatch();
         const char* text = batch->data();
         batch.reset();
         return std::function<void()>([text] { touch(text, 1); });
       }},
  };
}

// Under AddressSanitizer the read of kept memory is reported: a use of an
// object after its end is caught although its memory never went back to the
// allocator.
TEST(KeptMemoryTest, UseAfterTheObjectEndedIsReported) {
  if (!kPoisonsKeptMemory) GTEST_SKIP() << "needs AddressSanitizer";
  for (const UseAfterEnd& c : useAfterEndCases()) {
    const testing::ChildResult result = runInChild([&c] {
      c.endObject()();
      return 0;
    });
    EXPECT_NE(result.exitCode, 0) << c.what;
    EXPECT_NE(result.stdErr.find("ERROR: AddressSanitizer: use-after-poison"), std::string::npos)
        << c.what << ":\n"
        << result.stdErr;
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
