// The agent's exit-call operations on an initialised agent with the real
// factory, backend registry and contexts: creation refusals and defaults,
// start and restart, identifying properties, error names and messages, and
// which caller time may start a slow snapshot.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "app_agent/app_agent.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/diagnostics/stack_frame.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/transaction_error_record.h"
#include "support/app_agent_operations_fixture.h"

namespace zent {
namespace agent {
namespace {

class AppAgentExitCallsTest : public testing::AppAgentOperationsTest {
 protected:
  std::shared_ptr<BusinessTransactionContext> contextOf(TransactionHandle handle) {
    return agent_->lookupTransaction(handle, "test");
  }
  ExitCall* exitCallOf(ExitCallHandle handle) { return agent_->lookupExitCall(handle, "null", "test").exitCall; }
  ExitCallHandle httpExitCall(TransactionHandle handle) {
    return agent_->createExitCall(handle, "HTTP", "", "READ", "inventory", false);
  }
  // The names of the errors reported on the transaction, oldest first.
  std::vector<std::string> errorNames(TransactionHandle handle) {
    std::vector<std::string> names;
    for (const auto& error : contextOf(handle)->errors()) names.insert(names.begin(), error.name);
    return names;
  }
};

TEST_F(AppAgentExitCallsTest, CreationRefusals) {
  const TransactionHandle live = start();
  const TransactionHandle stopped = start("/stopped");
  agent_->stopBusinessTransaction(stopped);
  struct Row {
    const char* what;
    TransactionHandle transaction;
    std::string exitType;
    std::string warning;
  };
  const std::vector<Row> rows = {
      {"empty exit type", live, "", "Passing null exitPointType to createExitCall"},
      {"empty exit type before the handle is looked at", nullptr, "", "Passing null exitPointType to createExitCall"},
      {"null transaction", nullptr, "HTTP", "Passing null transaction context to findTransaction"},
      {"stopped transaction", stopped, "HTTP",
       "Passing invalid transaction context " + hexId(stopped) + " to createExitCall"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log().clear();
    EXPECT_EQ(agent_->createExitCall(row.transaction, row.exitType, "", "READ", "inventory", false), nullptr);
    EXPECT_EQ(agent_->createAsyncExitCall(row.transaction, row.exitType, "", "READ", "inventory", "", false), nullptr);
    EXPECT_EQ(agent_->startExitCall(row.transaction, row.exitType, "", "READ", "inventory", false, "GET /", nullptr, 0),
              nullptr);
    const auto lines = log().lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, LogLevel::WARN);
      EXPECT_EQ(line.text, row.warning);
    }
  }
  EXPECT_TRUE(contextOf(live)->exitCalls().empty());
  EXPECT_EQ(agent_->exitCallHandleCount(), 0u);
}

TEST_F(AppAgentExitCallsTest, KindsAndTheSubtypeDefault) {
  const TransactionHandle handle = start();
  struct Row {
    const char* what;
    ExitCallHandle exitCall;
    ExitCallKind kind;
    std::string subType;
  };
  const std::vector<Row> rows = {
      {"empty subtype takes the type", httpExitCall(handle), ExitCallKind::SYNCHRONOUS, "HTTP"},
      {"given subtype", agent_->createExitCall(handle, "DB", "postgres", "WRITE", "orders", "", false),
       ExitCallKind::SYNCHRONOUS, "postgres"},
      {"asynchronous", agent_->createAsyncExitCall(handle, "CACHE", "", "READ", "redis", "", false),
       ExitCallKind::ASYNCHRONOUS, "CACHE"},
      {"in process with empty texts", agent_->createAsyncInProcessExitCall(handle, ""),
       ExitCallKind::ASYNCHRONOUS_IN_PROCESS, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ExitCall* exitCall = exitCallOf(row.exitCall);
    ASSERT_NE(exitCall, nullptr);
    EXPECT_EQ(exitCall->kind(), row.kind);
    EXPECT_EQ(exitCall->exitSubType(), row.subType);
    EXPECT_EQ(exitCall->state(), ExitCallState::CREATED);
  }
  const auto& calls = contextOf(handle)->exitCalls();
  EXPECT_EQ(static_cast<std::size_t>(std::distance(calls.begin(), calls.end())), rows.size());
  EXPECT_EQ(agent_->exitCallHandleCount(), rows.size());
}

TEST_F(AppAgentExitCallsTest, StartRestartAndStop) {
  const TransactionHandle handle = start();
  const auto context = contextOf(handle);
  const ExitCallHandle callback = agent_->createAsyncInProcessExitCall(handle, "");
  ExitCall* exitCall = exitCallOf(callback);
  agent_->startExitCall(callback);
  const std::string first = agent_->getCorrelationHeader(callback);
  EXPECT_EQ(exitCall->state(), ExitCallState::STARTED);

  // Started again while held: a new header text from what the context is now.
  context->setSnapshotRequired();
  agent_->startExitCall(callback);
  EXPECT_EQ(exitCall->state(), ExitCallState::STARTED);
  EXPECT_NE(agent_->getCorrelationHeader(callback), first);

  // The last exit call of a transaction not asked to stop leaves it running.
  agent_->stopExitCall(callback);
  EXPECT_EQ(exitCall->state(), ExitCallState::STOPPED);
  EXPECT_EQ(context->state(), ContextState::STARTED);
  EXPECT_FALSE(agent_->hasExitCall(callback));

  log().clear();
  agent_->startExitCall(callback);
  agent_->startExitCall(nullptr);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing invalid exit call " + hexId(callback) + " to startExitCall"));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Calling start on a null exit call"));
  EXPECT_EQ(exitCall->state(), ExitCallState::STOPPED);

  // An in-process call stopped before it started loses its handle but stays
  // created, so the transaction keeps waiting for it.
  const ExitCallHandle never = agent_->createAsyncInProcessExitCall(handle, "");
  agent_->stopBusinessTransaction(handle);
  EXPECT_EQ(context->state(), ContextState::WAITING_FOR_EXIT_CALLS);
  agent_->stopExitCall(never);
  EXPECT_FALSE(agent_->hasExitCall(never));
  EXPECT_EQ(exitCallOf(never), nullptr);
  EXPECT_EQ(context->exitCalls().front()->state(), ExitCallState::CREATED);
  EXPECT_EQ(context->state(), ContextState::WAITING_FOR_EXIT_CALLS);
  EXPECT_EQ(contextOf(handle), context);
}

TEST_F(AppAgentExitCallsTest, IdentifyingPropertiesAreTakenOnlyBeforeTheBackendIsFound) {
  const TransactionHandle handle = start();
  const ExitCallHandle exitCall = httpExitCall(handle);
  agent_->addIdentifyingProperty(exitCall, "HOST", "inventory.local");
  agent_->addIdentifyingProperty(exitCall, "PORT", "8080");
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG,
                        "Added property HOST=inventory.local to exit call " + hexId(exitCall)));
  agent_->startExitCall(exitCall);
  ASSERT_TRUE(exitCallOf(exitCall)->hasBackend());

  agent_->addIdentifyingProperty(exitCall, "URL", "/stock");
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Adding identifying property to an exit call that already has a backend and has started, "
                        "property: URL, value: "));
  EXPECT_FALSE(exitCallOf(exitCall)->identifyingProperties().has("URL"));

  agent_->addIdentifyingProperty(nullptr, "HOST", "x");
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Adding identifying property to a null exit call"));
}

// The binding's one-call start: what createExitCall, setExitCallDetails,
// addIdentifyingProperty and startExitCall do one after the other, log lines
// included.
TEST_F(AppAgentExitCallsTest, TheOneCallStartDoesWhatTheSeparateCallsDo) {
  const TransactionHandle handle = start();
  const std::pair<std::string, std::string> properties[] = {
      {"HOST", "inventory.example"}, {"PORT", "8081"}, {"URL", "http://user:secret@inventory.example/stock"}};
  // The lines of a start, with the exit call's handle and address as "<id>".
  const auto lines = [this]() {
    static const std::regex kId("[0-9A-F]{16}");
    std::vector<std::string> texts;
    for (const auto& line : log().lines()) {
      texts.push_back(std::to_string(static_cast<int>(line.level)) + " " + std::regex_replace(line.text, kId, "<id>"));
    }
    log().clear();
    return texts;
  };
  const auto separateStart = [&]() {
    const ExitCallHandle call = httpExitCall(handle);
    agent_->setExitCallDetails(call, "GET /stock");
    for (const auto& property : properties) agent_->addIdentifyingProperty(call, property.first, property.second);
    agent_->startExitCall(call);
    return call;
  };
  // The first start makes the backend: both compared starts find it.
  separateStart();
  log().clear();
  const ExitCallHandle separate = separateStart();
  const auto separateLines = lines();
  const ExitCallHandle combined =
      agent_->startExitCall(handle, "HTTP", "", "READ", "inventory", false, "GET /stock", properties, 3);
  ASSERT_NE(combined, nullptr);
  EXPECT_EQ(lines(), separateLines);
  EXPECT_GE(separateLines.size(), 5u);

  const ExitCall* a = exitCallOf(separate);
  const ExitCall* b = exitCallOf(combined);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->details(), a->details());
  EXPECT_TRUE(b->identifyingProperties() == a->identifyingProperties());
  EXPECT_EQ(b->state(), a->state());
  EXPECT_EQ(b->hasBackend(), a->hasBackend());
  const auto& calls = contextOf(handle)->exitCalls();
  EXPECT_EQ(std::distance(calls.begin(), calls.end()), 3);
}

TEST_F(AppAgentExitCallsTest, DefaultErrorNamesByTypeAndCode) {
  const std::vector<StackFrame> frames(1);
  struct Row {
    const char* what;
    std::string exitType;  // empty: in process
    std::int32_t code;
    bool withFrames;  // the form with frames and code, else the short form
    std::string name;
  };
  const std::vector<Row> rows = {
      {"HTTP, 404", "HTTP", 404, true, "HTTP Error 404"},
      {"HTTP, another code", "HTTP", 503, true, "HTTP Error Other"},
      {"HTTP, short form", "HTTP", 0, false, "HTTP Error Other"},
      {"DB", "DB", 404, true, "DB Error"},
      {"in process", "", 0, false, "Unknown Error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const TransactionHandle handle = start();
    ExitCallHandle exitCall = row.exitType.empty()
                                  ? agent_->createAsyncInProcessExitCall(handle, "")
                                  : agent_->createExitCall(handle, row.exitType, "", "READ", "inventory", false);
    agent_->addIdentifyingProperty(exitCall, "HOST", "inventory.local");
    agent_->startExitCall(exitCall);
    if (row.withFrames) {
      agent_->addErrorWithStackTraceToExitCall(exitCall, "failed", frames, row.code, true);
    } else {
      agent_->addErrorWithStackTraceToExitCall(exitCall, "failed", frames, true);
    }
    EXPECT_EQ(errorNames(handle), std::vector<std::string>{row.name});
    agent_->stopExitCall(exitCall);
    agent_->stopBusinessTransaction(handle);
  }

  // Only the stack-trace forms supply a default: an empty name elsewhere is ignored.
  const TransactionHandle handle = start();
  const ExitCallHandle exitCall = agent_->createAsyncInProcessExitCall(handle, "");
  agent_->addErrorToExitCall(exitCall, "", "failed", true);
  agent_->addHttpErrorToExitCall(exitCall, "", "failed", 500, true);
  EXPECT_TRUE(contextOf(handle)->errors().empty());
  agent_->addHttpErrorToExitCall(exitCall, "HTTP Error", "failed", 404, true);
  EXPECT_EQ(errorNames(handle), std::vector<std::string>{"HTTP Error 404"});
}

TEST_F(AppAgentExitCallsTest, TheExitCallKeepsTheMessageOfItsFirstError) {
  const TransactionHandle handle = start();
  const ExitCallHandle exitCall = agent_->createAsyncInProcessExitCall(handle, "");
  agent_->addErrorToExitCall(exitCall, "Timeout", "first failure", true);
  agent_->addErrorToExitCall(exitCall, "Refused", "second failure", true);
  EXPECT_EQ(exitCallOf(exitCall)->errorMessage(), "first failure");
  EXPECT_EQ(errorNames(handle), (std::vector<std::string>{"Timeout", "Refused"}));

  // A created, unstarted synchronous call has no backend: refused.
  const ExitCallHandle unstarted = httpExitCall(handle);
  log().clear();
  agent_->addErrorToExitCall(unstarted, "Timeout", "third failure", true);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Error in Validation: exit call " + hexId(unstarted) + " has an invalid backend"));
  EXPECT_EQ(contextOf(handle)->errorCount(), 2u);
}

TEST_F(AppAgentExitCallsTest, OnlyTheTimeTakenMayStartASlowSnapshot) {
  const TransactionHandle handle = start();
  const auto context = contextOf(handle);
  // Static thresholds of 100 and 200 ms, and the transaction's own time
  // taken past them.
  BTRequestThresholds thresholds;
  for (auto* threshold :
       {thresholds.mutable_startingnodeslowthreshold(), thresholds.mutable_startingnodeextremelyslowthreshold()}) {
    threshold->set_evaluationtype("STATIC");
  }
  thresholds.mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(100);
  thresholds.mutable_startingnodeextremelyslowthreshold()->set_staticthresholdinmillis(200);
  context->businessTransaction().setThresholds(thresholds);
  context->businessTransaction().updateThresholdsFromStatistics();
  context->setTimeTaken(150);
  const ExitCallHandle exitCall = agent_->createAsyncInProcessExitCall(handle, "");
  agent_->startExitCall(exitCall);

  agent_->setExitCallStartTime(exitCall, 1000);
  EXPECT_EQ(exitCallOf(exitCall)->startTime(), 1000);
  EXPECT_FALSE(context->hasSnapshot());

  agent_->setExitCallTimeTaken(exitCall, 5);
  EXPECT_EQ(exitCallOf(exitCall)->timeTaken(), 5);
  EXPECT_TRUE(context->hasSnapshot());

  log().clear();
  agent_->setExitCallStartTime(nullptr, 1);
  agent_->setExitCallTimeTaken(nullptr, 1);
  agent_->setExitCallDetails(nullptr, "GET /");
  agent_->disableResolutionForExitCall(nullptr);
  for (const char* text : {"Setting start time for a null exit call", "Setting time taken for a null exit call",
                           "Setting details for a null exit call", "Disabling agent resolution on a null exit call"}) {
    EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, text)) << text;
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
