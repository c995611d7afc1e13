// Contexts of the transaction factory whose last owners are other threads (as
// the slow-request timer and the snapshot hand-over can be) while this thread
// keeps making contexts: each thread keeps and frees the memory of the
// contexts it let go, and no context shows another's transaction.

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_factory.h"
#include "support/capturing_logger.h"
#include "support/fake_transaction_sources.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::FakeRegistryServices;
using testing::TestAppAgentState;

TEST(BusinessTransactionFactoryThreadsTest, LastOwnersOnOtherThreads) {
  CapturingLogger logger;
  auto state = std::make_shared<TestAppAgentState>(logger);
  FakeRegistryServices registry(*state);
  auto record = std::make_unique<BusinessTransactionRecord>();
  record->set_internalname("Checkout");
  record->set_entrypointtype("NODEJS_WEB");
  auto transaction = std::make_shared<BusinessTransaction>(registry, std::move(record), false);
  BusinessTransactionFactory factory;

  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> releasers;
    for (int t = 0; t < 3; ++t) {
      std::vector<std::shared_ptr<BusinessTransactionContext>> made;
      for (int i = 0; i < 24; ++i) {
        made.push_back(factory.create(nullptr, state, "worker"));
        made.back()->setBusinessTransaction(transaction, {});
        made.back()->start();
      }
      releasers.emplace_back([taken = std::move(made)]() mutable { taken.clear(); });
    }
    // Meanwhile this thread makes and lets go of its own.
    for (int i = 0; i < 24; ++i) {
      auto mine = factory.create(nullptr, state, "main");
      EXPECT_EQ("main", mine->threadName());
      EXPECT_FALSE(mine->hasBusinessTransaction());
      EXPECT_EQ(ContextState::CREATED, mine->state());
    }
    for (std::thread& releaser : releasers) releaser.join();
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
