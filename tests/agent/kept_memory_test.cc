#include "agent/kept_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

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

struct TestBlocksTag;
using TestBlocks = KeptBlocks<TestBlocksTag, 96, 4>;

// Whether AddressSanitizer reports a use of the byte at `address`.
bool poisoned(const void* address, std::size_t offset) {
#ifdef ZENT_ADDRESS_SANITIZER
  return __asan_address_is_poisoned(static_cast<const char*>(address) + offset) != 0;
#else
  static_cast<void>(address);
  static_cast<void>(offset);
  return false;
#endif
}

// Every pool, room and spare keeps the memory of an object that ended
// poisoned, from its first byte to its last, until it serves the next one.
TEST(KeptMemoryTest, MemoryKeptAfterItsObjectEndedIsPoisonedUntilReused) {
  if (!kPoisonsKeptMemory) GTEST_SKIP() << "needs AddressSanitizer";

  void* block = TestBlocks::take();
  TestBlocks::give(block);
  EXPECT_TRUE(poisoned(block, 0));
  EXPECT_TRUE(poisoned(block, TestBlocks::kBlockBytes - 1));
  EXPECT_EQ(TestBlocks::take(), block);
  EXPECT_FALSE(poisoned(block, 0));
  EXPECT_FALSE(poisoned(block, TestBlocks::kBlockBytes - 1));
  TestBlocks::give(block);

  void* context = takeContextMemory(sizeof(BusinessTransactionContext));
  giveContextMemory(context, sizeof(BusinessTransactionContext));
  EXPECT_TRUE(poisoned(context, 0)) << "a context's memory";
  EXPECT_TRUE(poisoned(context, sizeof(BusinessTransactionContext) - 1)) << "a context's memory";

  testing::CapturingLogger logger;
  DataFilterSet filters(logger);
  testing::FakeExitCallOwner owner(&filters);
  auto* call = new ExitCall(owner, ExitCallKind::SYNCHRONOUS, "HTTP", "sub", "", false, "", -1);
  delete call;
  EXPECT_TRUE(poisoned(call, 0)) << "an exit call's block";
  EXPECT_TRUE(poisoned(call, sizeof(ExitCall) - 1)) << "an exit call's block";

  ExitCallNodeRoom room;
  ExitCallNodeAllocator<void*> allocator(room);
  EXPECT_TRUE(poisoned(room.bytes, 0)) << "an empty exit-call room";
  void** node = allocator.allocate(1);
  EXPECT_FALSE(poisoned(node, 0));
  allocator.deallocate(node, 1);
  EXPECT_TRUE(poisoned(room.bytes, sizeof room.bytes - 1)) << "an exit-call room given back";

  AnalyticsEventQueue queue;
  queue.setEnabled(true);
  queue.queueEvent(test::fullAnalyticsEvent().source());
  std::shared_ptr<const std::string> batch = queue.takeBatch();
  const char* text = batch->data();
  const std::size_t length = batch->size();
  batch.reset();
  EXPECT_TRUE(poisoned(text, 0)) << "a released analytics batch";
  EXPECT_TRUE(poisoned(text, length - 1)) << "a released analytics batch";
}

// And the poisoning bites: a use of an exit call after its end, in memory
// that never went back to the allocator, is reported.
TEST(KeptMemoryTest, UseOfAnObjectAfterItsEndIsReported) {
  if (!kPoisonsKeptMemory) GTEST_SKIP() << "needs AddressSanitizer";
  const testing::ChildResult result = testing::runInChild([] {
    testing::CapturingLogger logger;
    DataFilterSet filters(logger);
    testing::FakeExitCallOwner owner(&filters);
    auto* call = new ExitCall(owner, ExitCallKind::SYNCHRONOUS, "HTTP", "sub", "", false, "", -1);
    call->setDetails("select 1");
    delete call;
    // A stale pointer's read of the call's memory.
    return static_cast<int>(reinterpret_cast<const volatile unsigned char*>(call)[sizeof(ExitCall) / 2]);
  });
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.stdErr.find("ERROR: AddressSanitizer: use-after-poison"), std::string::npos) << result.stdErr;
}

}  // namespace
}  // namespace agent
}  // namespace zent
