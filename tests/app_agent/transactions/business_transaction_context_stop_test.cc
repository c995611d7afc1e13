// What a transaction context's stop records: the errors and HTTP errors of
// its error records, and the per-thread-task metrics of the tasks its exit
// calls ran in.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/context_test_fixture.h"

namespace zent {
namespace agent {
namespace {

class ContextStopTest : public testing::ContextTest {
 protected:
  static void addStoppedCall(BusinessTransactionContext& ctx, std::int64_t addId) {
    auto call = std::make_unique<ExitCall>(ctx, addId);
    ExitCall& result = *call;
    ctx.exitCallCreated(std::move(call));
    result.start();
    result.stop();
  }

  // "what:threadTaskId:errors:httpErrors" of each registry call, in order.
  std::vector<std::string> recorded() const {
    std::vector<std::string> result;
    for (const auto& r : registry_.recorded) {
      result.push_back(std::string(r.what) + ":" + std::to_string(r.threadTaskId) + ":" + std::to_string(r.errors) + ":" +
                       std::to_string(r.httpErrors));
    }
    return result;
  }
};

TEST_F(ContextStopTest, ThreadTasksAndErrorsAreRecorded) {
  const struct {
    const char* what;
    std::string header;
    std::vector<std::string> recorded;  // thread tasks in first-seen order (newest exit call first)
  } cases[] = {
      {"own tier", "",
       {"tier:32:2:1", "tier:31:2:1", "application:-1:2:1", "tier:-1:2:1", "tierExitCall:-1:2:1"}},
      // Another tier of this transaction counts the request itself.
      {"thread correlation", "appId=5*acctguid=acct-1*tcip=4", {"tier:32:2:1", "tier:31:2:1", "tierExitCall:-1:2:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.recorded.clear();
    auto bt = transaction(55);
    auto ctx = context(c.header);
    ctx->setBusinessTransaction(bt, {});
    ctx->setUpstream(7, false, false, false);
    ctx->start();
    addStoppedCall(*ctx, 31);
    addStoppedCall(*ctx, -1);
    addStoppedCall(*ctx, 31);
    addStoppedCall(*ctx, 32);
    ctx->reportError("", "NotFound", "", "missing", "", "", {}, 404, true, true);
    ctx->reportError("", "Thrown", "", "bad", "", "", {}, 0, true, true);
    ctx->reportError("", "Soft", "", "soft", "", "", {}, 0, false, true);
    ctx->stop();
    EXPECT_EQ(c.recorded, recorded());
    // One container per thread task, and the transaction's own unless "tcip".
    EXPECT_EQ(c.header.empty() ? 3u : 2u, bt->metricsCount());
  }
}

TEST_F(ContextStopTest, APlainContextRunsFromStartToStop) {
  auto header = std::make_unique<CorrelationHeader>("", 9, logger_);
  auto ctx = std::make_shared<BusinessTransactionContext>(std::move(header), state_, "worker");
  ctx->setBusinessTransaction(transaction(55), {});
  ctx->start();
  auto call = std::make_unique<ExitCall>(*ctx, ExitCallKind::SYNCHRONOUS, "HTTP", "sub", "", false, "", -1);
  ExitCall& exitCall = *call;
  ctx->exitCallCreated(std::move(call));
  exitCall.start();
  exitCall.addError("", "Timeout", "", "timed out", {}, 0, true);
  exitCall.stop();
  ctx->stop();
  EXPECT_EQ(ContextState::STOPPED, ctx->state());
  ASSERT_EQ(1u, ctx->errorCount());
  EXPECT_EQ("Timeout", ctx->errors().front().name);
  EXPECT_EQ("worker", ctx->threadName());
}

}  // namespace
}  // namespace agent
}  // namespace zent
