#pragma once

// A fixture for tests of one transaction context over the real agent state
// parts: our node is application 5 of account "acct-1", the session clock
// reads 1,000,000 ms, and transactions have static thresholds slow 300 and
// very slow 400.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "TransactionMonitor.pb.h"
#include "agent/node_identity.h"
#include "app_agent/transactions/business_transaction.h"
#include "support/capturing_logger.h"
#include "support/fake_transaction_sources.h"
#include "support/test_business_transaction_context.h"

namespace zent {
namespace testing {

class ContextTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kOurApp = 5;

  ContextTest() : state_(std::make_shared<TestAppAgentState>(logger_)), registry_(*state_) {
    state_->agentState().nodeIdentity().applicationId = kOurApp;
    state_->agentState().nodeIdentity().accountGUID = "acct-1";
    state_->setNow(1000000);
  }

  std::shared_ptr<TestBusinessTransactionContext> context(const std::string& header = "") {
    return TestBusinessTransactionContext::make(header, state_);
  }

  // A transaction with the controller id (0: none yet).
  std::shared_ptr<agent::BusinessTransaction> transaction(std::int64_t id = 0, const std::string& name = "Checkout") {
    auto record = std::make_unique<agent::BusinessTransactionRecord>();
    record->set_internalname(name);
    record->set_entrypointtype("NODEJS_WEB");
    if (id != 0) record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    auto bt = std::make_shared<agent::BusinessTransaction>(registry_, std::move(record), true);
    agent::BTRequestThresholds thresholds;
    thresholds.mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
    thresholds.mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(300);
    thresholds.mutable_startingnodeextremelyslowthreshold()->set_evaluationtype("STATIC");
    thresholds.mutable_startingnodeextremelyslowthreshold()->set_staticthresholdinmillis(400);
    bt->setThresholds(thresholds);
    bt->updateThresholdsFromStatistics();
    return bt;
  }

  // A context bound to the transaction and started.
  std::shared_ptr<TestBusinessTransactionContext> started(const std::shared_ptr<agent::BusinessTransaction>& bt,
                                                          const std::string& header = "") {
    auto ctx = context(header);
    ctx->setBusinessTransaction(bt, {});
    ctx->start();
    return ctx;
  }

  // The context's address as log lines show it.
  static std::string address(const agent::BusinessTransactionContext& context) {
    std::ostringstream out;
    out << static_cast<const void*>(&context);
    return out.str();
  }

  CapturingLogger logger_;
  std::shared_ptr<TestAppAgentState> state_;
  FakeRegistryServices registry_;
};

}  // namespace testing
}  // namespace zent
