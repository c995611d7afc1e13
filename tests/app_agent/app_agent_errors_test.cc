#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ErrorMonitor.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/diagnostics/stack_frame.h"
#include "app_agent/error_registry.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "support/app_agent_operations_fixture.h"

namespace zent {
namespace agent {
namespace {

using com::corvanthine::ee::dto::pb::HttpErrorReturnCode;

// Counts what reaches the full form, then lets it run.
class FullFormCountingAgent : public testing::TestAppAgent {
 public:
  using TestAppAgent::TestAppAgent;
  using AppAgent::addErrorToTransaction;

  void addErrorToTransaction(TransactionHandle handle, const std::string& keyPrefix, const std::string& errorName,
                             const std::string& summary, const std::string& message, const std::string& detailName,
                             const std::string& detailText, const std::vector<StackFrame>& frames,
                             std::int32_t httpCode, bool errorSnapshotAllowed, bool nameAsSummary) override {
    ++fullFormCalls;
    lastFrames = frames;
    AppAgent::addErrorToTransaction(handle, keyPrefix, errorName, summary, message, detailName, detailText, frames,
                                    httpCode, errorSnapshotAllowed, nameAsSummary);
  }

  int fullFormCalls = 0;
  std::vector<StackFrame> lastFrames;
};

class AppAgentErrorsTest : public testing::AppAgentOperationsTest {
 protected:
  AppAgentErrorsTest() {
    auto agent = makeAgent<FullFormCountingAgent>();
    counting_ = agent.get();
    agent_ = std::move(agent);
    handle_ = start();
    context_ = agent_->lookupTransaction(handle_, "test");
  }

  void configure(bool captureLogger, bool markAsError) {
    ErrorConfiguration config;
    HttpErrorReturnCode* ignored = config.add_httperrorreturncodes();
    ignored->set_name("Client");
    ignored->set_lowerbound(400);
    ignored->set_upperbound(499);
    ignored->set_disable(true);
    HttpErrorReturnCode* server = config.add_httperrorreturncodes();
    server->set_name("Server");
    server->set_lowerbound(500);
    server->set_upperbound(599);
    server->set_disable(false);
    config.set_captureloggererrorandfatalmessages(captureLogger);
    config.set_marktransactionaserroronerrormessagelog(markAsError);
    agent_->appAgentState()->errorRegistry().setConfig(config);
  }

  std::vector<std::string> errorNames() const {
    std::vector<std::string> names;
    for (const auto& error : context_->errors()) names.insert(names.begin(), error.name);
    return names;
  }

  FullFormCountingAgent* counting_ = nullptr;
  TransactionHandle handle_ = nullptr;
  std::shared_ptr<BusinessTransactionContext> context_;
};

TEST_F(AppAgentErrorsTest, HttpCodeRulesRenameOrDropErrors) {
  configure(false, false);
  context_->createSnapshot();
  struct Row {
    std::int32_t code;
    std::vector<std::string> names;  // what the context holds afterwards
    int processSnapshots;            // asked of the host by this error
  };
  const std::vector<Row> rows = {
      {404, {}, 0},
      {500, {"Server : 500"}, 1},
      {0, {"Server : 500", "Failed"}, 1},
      {-404, {"Server : 500", "Failed", "Failed"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const int before = delegate_.core.processSnapshots;
    agent_->addErrorToTransaction(handle_, "Failed", "boom", row.code, true);
    EXPECT_EQ(errorNames(), row.names);
    EXPECT_EQ(delegate_.core.processSnapshots - before, row.processSnapshots);
  }
  // A refused error (empty name) still asks for a process snapshot.
  agent_->addErrorToTransaction(handle_, "", "boom", 0, true, false);
  EXPECT_EQ(errorNames().size(), 3u);
  EXPECT_EQ(delegate_.core.processSnapshots, 4);
}

TEST_F(AppAgentErrorsTest, EveryFormReachesTheFullFormVirtually) {
  const std::vector<StackFrame> first = {{"A", "a", "a.js", 1}};
  const std::vector<StackFrame> second = {{"B", "b", "b.js", 2}};
  agent_->addErrorToTransaction(handle_, "", "E1", "", "m", "", "", {}, 0, true, true);
  agent_->addErrorToTransaction(handle_, "", "E2", "", "m", "", std::vector<std::vector<StackFrame>>{first, second},
                                0, true);
  EXPECT_EQ(counting_->lastFrames.size(), 1u);
  EXPECT_EQ(counting_->lastFrames.front().className, "A") << "only the first stack trace is used";
  agent_->addErrorToTransaction(handle_, "E3", "m", second, 0, true);
  agent_->addErrorToTransaction(handle_, "E4", "m", 0, true, false);
  agent_->addErrorToTransaction(handle_, "E5", "m", 0, true);
  agent_->addErrorToTransaction(handle_, "E6", "detail", "m", "text");  // logger form, no configuration: mode 2
  EXPECT_EQ(counting_->fullFormCalls, 6);
  EXPECT_EQ(errorNames(), (std::vector<std::string>{"E1", "E2", "E3", "E4", "E5", "E6"}));
  EXPECT_FALSE(context_->errors().front().countsAsError) << "mode 2 reports without marking";
}

TEST_F(AppAgentErrorsTest, LoggedErrorModes) {
  struct Row {
    const char* what;
    bool capture, mark;
    int fullFormCalls;
    bool countsAsError;
  };
  const std::vector<Row> rows = {
      {"mode 0: nothing, not even the null test", false, true, 0, false},
      {"mode 1: marks the transaction", true, true, 1, true},
      {"mode 2: reports only", true, false, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    configure(row.capture, row.mark);
    counting_->fullFormCalls = 0;
    log().clear();
    agent_->addErrorToTransaction(nullptr, "Logged", "", "m", "");
    EXPECT_EQ(log().count("Passing null transaction context to addErrorToTransaction"),
              row.fullFormCalls == 0 ? 0u : 1u);
    agent_->addErrorToTransaction(handle_, "Logged", "", "m", "");
    EXPECT_EQ(counting_->fullFormCalls, 2 * row.fullFormCalls);
    if (row.fullFormCalls > 0) {
      EXPECT_EQ(context_->errors().front().countsAsError, row.countsAsError);
    }
  }
  log().clear();
  int stale = 0;
  agent_->addErrorToTransaction(&stale, "E", "m", 0, true);
  EXPECT_EQ(log().count("Passing invalid transaction context " + hexId(&stale) + " to addErrorToTransaction"), 1u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
