// Every handle-taking operation of the agent given a handle it no longer
// holds, or never held: after a stop, a drop, a purge that drops, with the
// other kind's handle, a handle never issued and a handle of an agent that
// has been replaced. Each warns with its lookup text, gives its empty result
// and changes nothing; under AddressSanitizer none reads a dead object. Also
// a purge whose host callback drops the purged transaction from inside.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/constants.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "analytics/analytics_records.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/diagnostics/stack_frame.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_context_store.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "support/app_agent_operations_fixture.h"
#include "support/map_request_accessor.h"

namespace zent {
namespace agent {
namespace {

// The session clock is fixed to this value, so the age of a transaction in a purge depends only on
// the start time the test gives it.
constexpr std::int64_t kNow = 1700000000000;

// What an operation checks first, and so which warning a refused handle gets.
enum class Check { TRANSACTION, EXIT_CALL, VALIDATION };

// One row of the operation table. Several rows share a name because overloads and related methods
// warn under a common one, so the name need not be that of the method called.
struct Operation {
  const char* name;  // the name the warning carries
  // Selects the warning text in expectedWarning, and in the wrong-kind test also which live handle
  // is passed.
  Check check;
  // Runs the operation with the handle; true when the result is the empty one.
  std::function<bool(AppAgent&, const void* handle, ExitCallHandle liveCallback)> run;
};

// Builds one row per operation form. The empty result differs by row: null, zero, an empty string
// or list, false, or kNoTxDetectHeader for the correlation header. Operations that return nothing
// report true, so their refusal is proved by the warning and the unchanged fingerprint alone. A
// new handle-taking operation needs a row here to be covered by the tests that use the table.
std::vector<Operation> operations() {
  // Being static, the frames and traces can be used by the lambdas without a capture and are still
  // there after this function returns.
  static const std::vector<StackFrame> frames(1);
  static const std::vector<std::vector<StackFrame>> traces(1, frames);
  using T = Check;
  std::vector<Operation> ops = {
      // Transactions.
      {"stopBusinessTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.stopBusinessTransaction(h);
         return true;
       }},
      {"stopBusinessTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         // Stopping a callback goes through the same lookup as stopping a transaction, so the
         // warning carries the latter's name.
         a.stopAsyncCallback(h);
         return true;
       }},
      {"dropBusinessTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.dropBusinessTransaction(h);
         return true;
       }},
      {"createAsyncCallback", T::TRANSACTION,
       [](AppAgent& a, const void* h, ExitCallHandle) { return a.createAsyncCallback(h, "") == nullptr; }},
      {"getBusinessTransactionId", T::TRANSACTION,
       [](AppAgent& a, const void* h, ExitCallHandle) { return a.getBusinessTransactionId(h) == 0; }},
      {"getBusinessTransactionGuid", T::TRANSACTION,
       [](AppAgent& a, const void* h, ExitCallHandle) { return a.getBusinessTransactionGuid(h).empty(); }},
      {"getEumCookieFields", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         std::vector<std::pair<std::string, std::string>> fields;
         // The result comes back through the list, which must still be empty after the call.
         a.getEumCookieFields(h, false, fields);
         return fields.empty();
       }},
      {"setStartTimeForBusinessTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         // A start time of 1 is far from kNow and from any current time, so it would stand out in
         // the fingerprint if it reached the live transaction.
         a.setStartTimeForBusinessTransaction(h, 1);
         return true;
       }},
      {"setTimeTakenMillisForBusinessTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         // An hour is far more than a short test measures, so a value applied to the wrong
         // transaction would show.
         a.setTimeTakenMillisForBusinessTransaction(h, 3600000);
         return true;
       }},
      // Exit-call creation.
      {"createExitCall", T::TRANSACTION,
       [](AppAgent& a, const void* h, ExitCallHandle) {
         // Every way of creating an exit call, the async and in-process ones included, warns as
         // createExitCall.
         return a.createExitCall(h, "HTTP", "", "READ", "inventory", false) == nullptr;
       }},
      {"createExitCall", T::TRANSACTION,
       [](AppAgent& a, const void* h, ExitCallHandle) {
         return a.createExitCall(h, "HTTP", "", "READ", "inventory", "", false) == nullptr;
       }},
      {"createExitCall", T::TRANSACTION,
       [](AppAgent& a, const void* h, ExitCallHandle) {
         return a.createAsyncExitCall(h, "HTTP", "", "READ", "inventory", "", false) == nullptr;
       }},
      {"createExitCall", T::TRANSACTION,
       [](AppAgent& a, const void* h, ExitCallHandle) { return a.createAsyncInProcessExitCall(h, "") == nullptr; }},
      // Transaction errors, every form.
      {"addErrorToTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         // All the error forms share one warning name. An error that got through to the live
         // transaction would raise its error count in the fingerprint.
         a.addErrorToTransaction(h, "k", "E", "s", "m", "d", "t", frames, 500, true, false);
         return true;
       }},
      {"addErrorToTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorToTransaction(h, "E", "d", "m", "t");
         return true;
       }},
      {"addErrorToTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorToTransaction(h, "k", "E", "s", "m", "t", traces, 500, true);
         return true;
       }},
      {"addErrorToTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorToTransaction(h, "E", "m", frames, 500, true);
         return true;
       }},
      {"addErrorToTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorToTransaction(h, "E", "m", 500, true, true);
         return true;
       }},
      {"addErrorToTransaction", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorToTransaction(h, "E", "m", 500, true);
         return true;
       }},
      // Process snapshots.
      {"addProcessSnapshotGuid", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         // An accepted GUID could show in two places, the list on the transaction and the
         // delegate's counter, and both are compared.
         a.addProcessSnapshotGuid(h, "0f8fad5b-d9cb-469f-a165-70867728950e");
         return true;
       }},
      // Analytics and the EUM flag.
      {"setEumEnabled", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.setEumEnabled(h, true);
         return true;
       }},
      {"addAnalyticsHttpData", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         testing::MapRequestAccessor request;
         a.addAnalyticsHttpData(h, request.accessor());
         // The accessor counts its calls, and zero shows that the handle is refused before the
         // host's request is read.
         return request.calls() == 0;
       }},
      {"addAnalyticsUserData", T::TRANSACTION, [](AppAgent& a, const void* h, ExitCallHandle) {
         // This looks the handle up only while analytics is on; without the switch in prepare() no
         // warning would appear.
         a.addAnalyticsUserData(h, "plan", AnalyticsUserDataValue::text("gold"));
         return true;
       }},
      {"isAnalyticsEnabled", T::TRANSACTION,
       [](AppAgent& a, const void* h, ExitCallHandle) { return !a.isAnalyticsEnabled(h); }},
      // Exit calls.
      {"startAsyncCallback", T::VALIDATION,
       [](AppAgent& a, const void* h, ExitCallHandle) { return a.startAsyncCallback(h, "worker") == nullptr; }},
      {"startAsyncCallback", T::VALIDATION,
       [](AppAgent& a, const void* h, ExitCallHandle live) {
         // The handle under test goes first and the live callback second, so the refusal can come
         // only from the first argument.
         return a.startAsyncCallback(h, live, "worker") == nullptr;
       }},
      {"startAsyncCallback", T::EXIT_CALL,
       [](AppAgent& a, const void* h, ExitCallHandle live) {
         // Here the positions are swapped. The first argument passes, and the second is refused
         // with a different text from the one the first would get.
         return a.startAsyncCallback(live, h, "worker") == nullptr;
       }},
      {"getCorrelationHeader", T::EXIT_CALL,
       [](AppAgent& a, const void* h, ExitCallHandle) { return a.getCorrelationHeader(h) == kNoTxDetectHeader; }},
      {"addIdentifyingProperty", T::EXIT_CALL, [](AppAgent& a, const void* h, ExitCallHandle) {
         // The fingerprint looks for a property named HOST, so the same name has to be used here.
         a.addIdentifyingProperty(h, "HOST", "x");
         return true;
       }},
      {"startExitCall", T::EXIT_CALL, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.startExitCall(h);
         return true;
       }},
      {"stopExitCall", T::VALIDATION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.stopExitCall(h);
         return true;
       }},
      {"addErrorToExitCall", T::VALIDATION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorToExitCall(h, "k", "E", "s", "m", frames, true);
         return true;
       }},
      {"addErrorToExitCall", T::VALIDATION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorWithStackTraceToExitCall(h, "m", frames, true);
         return true;
       }},
      {"addErrorToExitCall", T::VALIDATION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorToExitCall(h, "E", "m", true);
         return true;
       }},
      {"addErrorToExitCall", T::VALIDATION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorWithStackTraceToExitCall(h, "k", "E", "s", "m", frames, 404, true);
         return true;
       }},
      {"addErrorToExitCall", T::VALIDATION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorWithStackTraceToExitCall(h, "m", frames, 404, true);
         return true;
       }},
      {"addErrorToExitCall", T::VALIDATION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addHttpErrorToExitCall(h, "HTTP Error", "m", 404, true);
         return true;
       }},
      {"addErrorToExitCall", T::VALIDATION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addErrorToExitCall(h, "k", "E", "s", "m", frames, 404, true);
         return true;
       }},
      {"setExitCallDetails", T::EXIT_CALL, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.setExitCallDetails(h, "GET /");
         return true;
       }},
      {"setExitCallTimeTaken", T::EXIT_CALL, [](AppAgent& a, const void* h, ExitCallHandle) {
         // Like the transaction's time above, an hour would be noticed in the fingerprint of the
         // live exit call.
         a.setExitCallTimeTaken(h, 3600000);
         return true;
       }},
      {"setExitCallStartTime", T::EXIT_CALL, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.setExitCallStartTime(h, 1);
         return true;
       }},
      {"addExitCallSnapshotProperty", T::VALIDATION, [](AppAgent& a, const void* h, ExitCallHandle) {
         a.addExitCallSnapshotProperty(h, "n", "v");
         return true;
       }},
      {"disableResolutionForExitCall", T::EXIT_CALL, [](AppAgent& a, const void* h, ExitCallHandle) {
         // The fingerprint includes this flag for each exit call, so a change on the wrong one is
         // noticed.
         a.disableResolutionForExitCall(h);
         return true;
       }},
  };
  return ops;
}

// Builds the exact text the log must contain. The validation form does not name the operation, so
// for those rows the name serves only as the trace label.
std::string expectedWarning(const Operation& op, const void* handle) {
  switch (op.check) {
    case Check::TRANSACTION:
      return "Passing invalid transaction context " + hexId(handle) + " to " + op.name;
    case Check::EXIT_CALL:
      return "Passing invalid exit call " + hexId(handle) + " to " + op.name;
    case Check::VALIDATION:
      return "Error in Validation: exit call " + hexId(handle) + " is invalid";
  }
  // Reached only if the value is none of the three enumerators; every case above returns.
  return std::string();
}

class AppAgentStaleHandlesTest : public testing::AppAgentOperationsTest {
 protected:
  // A transaction with one started in-process exit call: the witness that
  // nothing else changes, and the held callback the two-exit-call form needs.
  struct Live {
    TransactionHandle transaction = nullptr;
    ExitCallHandle callback = nullptr;
    // Holding the context lets the fingerprint read the transaction directly, without another
    // lookup through the agent.
    std::shared_ptr<BusinessTransactionContext> context;
  };

  // Prepares only the fixture's first agent. A test that builds another one has to call prepare()
  // on it again.
  AppAgentStaleHandlesTest() { prepare(*agent_); }

  // Analytics switched on, so that addAnalyticsUserData looks its handle up;
  // the session clock fixed for the purge.
  static void prepare(testing::TestAppAgent& agent) {
    const auto state = agent.appAgentState();
    state->analyticsCollector().setEnabled(true);
    // Without the fixed clock the ages in the purge tests would depend on the time of the run.
    state->controllerSession().setClock([] { return kNow; });
  }

  // Takes the agent as a parameter so that it also works on the replacement agent. Call prepare()
  // on that agent first.
  Live startLive(testing::TestAppAgent& agent) {
    Live live;
    live.transaction = agent.startBusinessTransaction("/live", kWebEntry, "");
    live.callback = agent.createAsyncInProcessExitCall(live.transaction, "");
    // Starting the call gives the witness a running state and a start time, so an unwanted stop or
    // restart would alter the fingerprint.
    agent.startExitCall(live.callback);
    live.context = agent.lookupTransaction(live.transaction, "test");
    return live;
  }

  // What the operations must leave as it was.
  static std::string fingerprint(const testing::TestAppAgent& agent, const Live& live) {
    // Reads through the shared context, so the transaction must have been set up by startLive; an
    // empty Live would be a null dereference.
    const BusinessTransactionContext& c = *live.context;
    std::size_t calls = 0;
    std::string callStates;
    for (const auto& call : c.exitCalls()) {
      ++calls;
      // Joins what the exit-call operations could change into one text per call, with the final
      // comma separating one call from the next.
      callStates += std::to_string(static_cast<int>(call->state())) + call->errorMessage() + call->details() + ":" +
                    std::to_string(call->startTime()) + ":" + std::to_string(call->timeTaken()) + ":" +
                    std::to_string(call->resolutionDisabled()) + ":" +
                    std::to_string(call->identifyingProperties().has("HOST")) + ",";
    }
    // The two handle counts come first, so a live handle released by mistake shows even if its
    // object is unchanged. With only the live transaction held, the text begins with "1/".
    return std::to_string(agent.transactionHandleCount()) + "/" + std::to_string(agent.exitCallHandleCount()) + "/" +
           std::to_string(static_cast<int>(c.state())) + "/" + std::to_string(c.errorCount()) + "/" +
           std::to_string(calls) + "/" + callStates + "/" + std::to_string(c.isEumEnabled()) + "/" +
           std::to_string(c.hasSnapshot()) + "/" + std::to_string(c.getTimeTaken()) + "/" +
           std::to_string(c.getStartTime()) + "/" + std::to_string(c.analyticsUserData().size()) + "/" +
           std::to_string(c.processSnapshotGuids().size());
  }

  // Runs every operation on the agent with the handle and checks the
  // warning, the empty result and that nothing changed.
  void expectRefusedEverywhere(testing::TestAppAgent& agent, const Live& live, const void* handle) {
    // Taken once and compared after each operation, so the trace of the first failure names the
    // operation that caused the change.
    const std::string before = fingerprint(agent, live);
    // The counter belongs to the delegate and may already be above zero, so the starting value is
    // kept instead of assuming none.
    const int processSnapshots = delegate_.core.processSnapshots;
    for (const Operation& op : operations()) {
      SCOPED_TRACE(op.name);
      // Rows with the same name expect the same warning. Without clearing, the line left by one
      // row would satisfy the next even if that one stayed silent.
      agent.capturingLogger().clear();
      EXPECT_TRUE(op.run(agent, handle, live.callback)) << "the empty result";
      EXPECT_TRUE(agent.capturingLogger().has(kChannelAgent, LogLevel::WARN, expectedWarning(op, handle)))
          << expectedWarning(op, handle);
      EXPECT_EQ(fingerprint(agent, live), before);
    }
    // This count is not part of the fingerprint, so it is compared separately, once, after all the
    // operations.
    EXPECT_EQ(delegate_.core.processSnapshots, processSnapshots);
  }
};

TEST_F(AppAgentStaleHandlesTest, AfterAStop) {
  const Live live = startLive(*agent_);
  const TransactionHandle transaction = start();
  const ExitCallHandle exitCall = agent_->createAsyncInProcessExitCall(transaction, "");
  agent_->startExitCall(exitCall);
  // The exit call finishes before its transaction, so its handle is tested after an ordinary end,
  // not after being cut off.
  agent_->stopExitCall(exitCall);
  agent_->stopBusinessTransaction(transaction);
  // Only the live transaction may remain. Otherwise the handle would not be stale and the refusals
  // below would mean nothing.
  ASSERT_EQ(agent_->transactionHandleCount(), 1u);

  // Each handle goes to every operation, those for the other kind included, and all of them have
  // to refuse it.
  expectRefusedEverywhere(*agent_, live, transaction);
  expectRefusedEverywhere(*agent_, live, exitCall);
}

TEST_F(AppAgentStaleHandlesTest, AfterADrop) {
  const Live live = startLive(*agent_);
  const TransactionHandle transaction = start();
  const ExitCallHandle started = agent_->createAsyncInProcessExitCall(transaction, "");
  agent_->startExitCall(started);
  // This call is never started, so the drop has to invalidate exit calls in two different states.
  const ExitCallHandle created = agent_->createExitCall(transaction, "HTTP", "", "READ", "inventory", false);
  agent_->dropBusinessTransaction(transaction);

  for (const void* handle : {transaction, started, created}) {
    expectRefusedEverywhere(*agent_, live, handle);
  }
}

TEST_F(AppAgentStaleHandlesTest, AfterAPurgeThatDrops) {
  // As the host's callback does: drop the reported transaction.
  delegate_.onDropped = [this](BusinessTransactionContext* context) {
    // The callback receives the context, not a handle, so the handle is derived from it to make
    // the drop.
    agent_->dropBusinessTransaction(AppAgent::handleOf(*context));
  };
  const TransactionHandle old = start();
  // The age on the fixed clock is kContextPurgeAgeMillis + 1, one millisecond past the limit,
  // which is just enough to be purged.
  agent_->setStartTimeForBusinessTransaction(old, kNow - kContextPurgeAgeMillis - 1);
  const ExitCallHandle exitCall = agent_->createAsyncInProcessExitCall(old, "");
  agent_->startExitCall(exitCall);
  const Live live = startLive(*agent_);
  // Sets the age to zero so that the purge passes over the live transaction. It is done before the
  // fingerprint is taken, which includes the start time.
  agent_->setStartTimeForBusinessTransaction(live.transaction, kNow);

  agent_->btPurgeChecker();
  // One report and one remaining handle together show that the old transaction was purged and the
  // live one kept.
  ASSERT_EQ(delegate_.dropped.size(), 1u);
  ASSERT_EQ(agent_->transactionHandleCount(), 1u);

  expectRefusedEverywhere(*agent_, live, old);
  expectRefusedEverywhere(*agent_, live, exitCall);
}

TEST_F(AppAgentStaleHandlesTest, WithTheOtherKindsHandle) {
  const Live live = startLive(*agent_);
  // Each handle is live, but not of the kind the operation takes.
  const std::string before = fingerprint(*agent_, live);
  // The loop is written out here because expectRefusedEverywhere passes one handle to all
  // operations, while this test has to choose it for each row.
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    // Transaction operations get the callback, and exit-call operations get the transaction. For
    // example, stopBusinessTransaction must call the live callback an invalid transaction context
    // and leave it running.
    const void* handle = op.check == Check::TRANSACTION ? live.callback : live.transaction;
    log().clear();
    EXPECT_TRUE(op.run(*agent_, handle, live.callback));
    EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, expectedWarning(op, handle))) << expectedWarning(op, handle);
    EXPECT_EQ(fingerprint(*agent_, live), before);
  }
}

TEST_F(AppAgentStaleHandlesTest, NeverIssued) {
  const Live live = startLive(*agent_);
  // The values are an arbitrary address, the top bit alone and all bits set. Null is left out
  // because it gets a different warning.
  for (const std::uintptr_t value : {std::uintptr_t{0x7fffdead0000}, std::uintptr_t{1} << 63, ~std::uintptr_t{0}}) {
    // These pointers refer to no object, so the test also requires that a handle is looked up by
    // its value and never dereferenced first.
    expectRefusedEverywhere(*agent_, live, reinterpret_cast<const void*>(value));
  }
}

TEST_F(AppAgentStaleHandlesTest, OfAnAgentThatWasReplaced) {
  std::vector<const void*> stale;
  {
    const Live old = startLive(*agent_);
    // Only the two raw values leave this block. The context held by "old" is released at its end,
    // after the agent itself has gone.
    stale = {old.transaction, old.callback};
    agent_.reset();
  }
  // The host builds a new agent, which starts transactions of its own.
  agent_ = makeAgent<testing::TestAppAgent>();
  // The new agent has its own state, so analytics and the clock must be set again; otherwise
  // addAnalyticsUserData would not warn.
  prepare(*agent_);
  const Live live = startLive(*agent_);
  // Together with the live pair, the new agent now holds five transactions and five exit calls. If
  // it had issued one of the old values again, the operations below would accept it and the test
  // would fail.
  for (int i = 0; i < 4; ++i) agent_->createAsyncInProcessExitCall(start(), "");
  for (const void* handle : stale) expectRefusedEverywhere(*agent_, live, handle);
}

TEST_F(AppAgentStaleHandlesTest, APurgeWhoseCallbackDropsTheTransactionsFromInside) {
  std::vector<std::string> guidsSeenInside;
  delegate_.onDropped = [this, &guidsSeenInside](BusinessTransactionContext* context) {
    // The host's callback reads the request GUID, then drops the transaction.
    const TransactionHandle handle = AppAgent::handleOf(*context);
    // The GUID has to be read before the drop, since afterwards the handle is refused and the
    // result would be empty.
    guidsSeenInside.push_back(agent_->getBusinessTransactionGuid(handle));
    agent_->dropBusinessTransaction(handle);
    // The drop takes effect at once, while the purge that made this callback is still running.
    EXPECT_EQ(agent_->lookupTransaction(handle, "test"), nullptr);
  };
  std::vector<TransactionHandle> old;
  // With three old transactions the purge has to carry on after the one it is reporting has been
  // removed from under it.
  for (int i = 0; i < 3; ++i) {
    old.push_back(start("/old" + std::to_string(i)));
    // The ages are the limit plus 10, 9 and 8 milliseconds, so all three are past it and each has
    // a distinct start time.
    agent_->setStartTimeForBusinessTransaction(old.back(), kNow - kContextPurgeAgeMillis - 10 + i);
    // Each old transaction has a running exit call, whose handle must disappear along with it.
    agent_->startExitCall(agent_->createAsyncInProcessExitCall(old.back(), ""));
  }
  const TransactionHandle young = start("/young");
  // At an age of one second this transaction is within the limit and must survive the purge.
  agent_->setStartTimeForBusinessTransaction(young, kNow - 1000);

  agent_->btPurgeChecker();

  // Each old transaction is reported exactly once: none is skipped or repeated because of the
  // removals during the purge.
  EXPECT_EQ(delegate_.dropped.size(), 3u);
  ASSERT_EQ(guidsSeenInside.size(), 3u);
  // A GUID that is not empty shows that the transaction was still held when its callback ran.
  for (const std::string& guid : guidsSeenInside) EXPECT_FALSE(guid.empty());
  EXPECT_EQ(agent_->transactionHandleCount(), 1u);
  // The young transaction has no exit call, so any count above zero would be a handle left over
  // from a dropped one.
  EXPECT_EQ(agent_->exitCallHandleCount(), 0u);
  EXPECT_NE(agent_->lookupTransaction(young, "test"), nullptr);
  // The context store is checked as well as the handle count, since a context could stay in the
  // store after its handle has gone.
  EXPECT_EQ(agent_->appAgentState()->businessTransactionRegistry().contextStore().size(), 1u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
