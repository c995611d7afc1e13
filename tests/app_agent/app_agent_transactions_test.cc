/*
 * Drives an agent's transactions and exit calls through their handles and checks the return
 * values, the context behind a handle and the log lines. The usual path is to start a transaction,
 * create, start and stop an exit call on it, then stop the transaction, while the handle counts
 * show what the agent still holds. A test that needs the final state takes the shared context
 * before the stop, because the agent lets go of the handle once the work has ended. The fixture
 * supplies a configured agent; tests of the other conditions lower the configuration flag or reset
 * the state. Many log checks clear the log first so that setup lines cannot satisfy them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "agent/constants.h"
#include "agent/log.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/class_method_rules.h"
#include "support/app_agent_operations_fixture.h"
#include "support/map_request_accessor.h"

namespace zent {
namespace agent {
namespace {

using testing::MapRequestAccessor;

class AppAgentTransactionsTest : public testing::AppAgentOperationsTest {
 protected:
  // The shared pointer keeps the context alive after the agent has forgotten the handle, so a test
  // can still read the final state. It has to be taken while the handle is valid.
  std::shared_ptr<BusinessTransactionContext> contextOf(TransactionHandle handle) {
    return agent_->lookupTransaction(handle, "test");
  }
  // The call is created but not started, and its correlation header stays empty until
  // startExitCall runs.
  ExitCallHandle httpExitCall(TransactionHandle handle) {
    return agent_->createExitCall(handle, "HTTP", "", "READ", "inventory", false);
  }
};

// A class and method with no interfaces, superclasses or annotations, so that a rule could match
// it by class or method name alone. The tests expect no match, which namePocoTransaction reports
// as false with an empty name.
class NoPocoInfo : public ClassMethodInfo {
 public:
  std::string getClassName() const override { return "Shop"; }
  std::string getMethodName() const override { return "order"; }
  std::vector<std::string> getInterfaceNames() const override { return {}; }
  std::vector<std::string> getSuperclassNames() const override { return {}; }
  std::vector<std::string> getAnnotationNames() const override { return {}; }
};

// Naming is left to the upstream side in two situations: detection is switched off there, or the
// header is valid and carries this application together with this account. The other rows each
// miss a condition: appId=5*btid=77 has no account, and appId=5*acctguid=acct-1 has no btid and so
// is not a valid header.
TEST_F(AppAgentTransactionsTest, HeaderDecidesWhetherTheTransactionIsNamedHere) {
  struct Row {
    const char* what;
    std::string header;
    bool local;
  };
  const std::vector<Row> rows = {
      {"no header", "", true},
      {"detection off upstream", "notxdetect=true", false},
      {"same application and account", upstreamHeader(), false},
      {"same application, no account", "appId=5*btid=77", true},
      {"same application, empty account", "appId=5*acctguid=*btid=77", true},
      {"same application, other account", upstreamHeader("acct-2"), true},
      {"another application", "appId=6*acctguid=acct-1*btid=77", true},
      {"keys but invalid", "appId=5*acctguid=acct-1", true},
      {"only the last segment counts", "garbage, " + upstreamHeader(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(agent_->needsLocalNaming(row.header), row.local);
  }
}

TEST_F(AppAgentTransactionsTest, NamingFollowsThePublishedRulesAndTheEumConfiguration) {
  MapRequestAccessor request;
  request.path("/orders").method("GET");
  // Both flags start at the opposite of the expected result, so the checks below show that the
  // call really wrote them.
  bool excluded = true;
  bool eum = true;
  EXPECT_EQ(agent_->nameBusinessTransaction(kWebEntry, request.accessor(), excluded, eum), "/orders");
  EXPECT_FALSE(excluded);
  EXPECT_FALSE(eum) << "EUM is off until configured";
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG,
                        "Named business transaction with entry point NODEJS_WEB as /orders"));

  // An entry-point type without a rule is excluded.
  EXPECT_EQ(agent_->nameBusinessTransaction("NODEJS_OTHER", request.accessor(), excluded, eum), "");
  EXPECT_TRUE(excluded);
  EXPECT_EQ(agent_->namePocoTransaction("POCO", NoPocoInfo()), std::make_pair(false, std::string()));
}

// Lowering the configuration flag closes the entrance only: new starts and naming are refused,
// while a handle issued earlier can still be used and stopped.
TEST_F(AppAgentTransactionsTest, NothingIsTrackedWhileTheNodeIsNotConfiguredOrDisabled) {
  const auto state = agent_->appAgentState();
  // This start has to come before the flag is lowered, since afterwards start() returns null.
  const TransactionHandle before = start();
  ASSERT_NE(before, nullptr);
  state->setInitialConfigUpdateReceived(false);

  MapRequestAccessor request;
  request.path("/orders");
  // The refused naming writes excluded but not eum. Each flag starts at the value that would
  // expose the wrong behaviour: false must become true for excluded, and true must survive for
  // eum.
  bool excluded = false;
  bool eum = true;
  EXPECT_EQ(start(), nullptr);
  EXPECT_EQ(agent_->nameBusinessTransaction(kWebEntry, request.accessor(), excluded, eum), "");
  EXPECT_TRUE(excluded);
  EXPECT_TRUE(eum) << "the EUM flag is left alone";
  // The count of zero shows that the gate comes before any read of the request, so a refused
  // naming costs no accessor calls.
  EXPECT_EQ(request.calls(), 0u);
  EXPECT_EQ(agent_->namePocoTransaction("POCO", NoPocoInfo()), std::make_pair(false, std::string()));

  // A transaction started earlier goes on and stops.
  auto context = contextOf(before);
  agent_->stopBusinessTransaction(before);
  EXPECT_EQ(context->state(), ContextState::STOPPED);
  EXPECT_EQ(agent_->transactionHandleCount(), 0u);
}

// The binding judges the header for naming, then starts with it: the start
// continues from the header it is given, whatever was judged before.
TEST_F(AppAgentTransactionsTest, TheStartContinuesFromItsOwnHeaderAfterTheNamingQuestion) {
  // The two headers differ in their guid alone, so the guid on the context tells which of them the
  // start has parsed.
  const std::string first = upstreamHeader() + "*guid=11111111-1111-4111-8111-111111111111";
  const std::string second = upstreamHeader() + "*guid=22222222-2222-4222-8222-222222222222";
  struct Row {
    const char* what;
    std::string judged;
    std::string started;
    std::string guid;  // empty: a fresh one, originating
  };
  const std::vector<Row> rows = {
      {"same text", first, first, "11111111-1111-4111-8111-111111111111"},
      {"another text", first, second, "22222222-2222-4222-8222-222222222222"},
      {"no header", first, "", ""},
      {"judged none", "", second, "22222222-2222-4222-8222-222222222222"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The naming question is asked in every row, because the left side of && is evaluated first. A
    // non-empty header must answer false; for the empty one the answer may be true, and the right
    // side then makes the whole expression false.
    EXPECT_FALSE(agent_->needsLocalNaming(row.judged) && !row.judged.empty());
    const TransactionHandle handle = start("/orders", row.started);
    ASSERT_NE(handle, nullptr);
    const auto context = contextOf(handle);
    // An empty guid in the row stands for an originating transaction. Its fresh guid cannot be
    // known in advance, so the next line compares guids for continuing rows only.
    EXPECT_EQ(context->isOriginating(), row.guid.empty());
    if (!row.guid.empty()) EXPECT_EQ(context->requestGuid(), row.guid);
    agent_->stopBusinessTransaction(handle);
  }
  // A start that follows a start parses its own header.
  ASSERT_FALSE(agent_->needsLocalNaming(first));
  // The header judged above is the first one, and no question is asked between the two starts. If
  // the start reused an earlier parse, the guid below would begin with 1111 instead of 2222.
  agent_->stopBusinessTransaction(start("/orders", first));
  const TransactionHandle again = start("/orders", second);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(contextOf(again)->requestGuid(), "22222222-2222-4222-8222-222222222222");
}

TEST_F(AppAgentTransactionsTest, IncomingHeadersShapeTheStart) {
  log().clear();
  // A header that disables detection yields a null handle and nothing to stop, so a caller must be
  // ready for a start that gives no transaction.
  EXPECT_EQ(start("/orders", "notxdetect=true"), nullptr);
  EXPECT_EQ(agent_->transactionHandleCount(), 0u);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::TRACE,
                        "Not correlating transaction, disabled from the originating tier"));

  // An invalid header is replaced by an empty one: an originating transaction.
  const std::string invalid = "appId=5*acctguid=acct-1\x01";
  const TransactionHandle handle = start("/orders", invalid);
  ASSERT_NE(handle, nullptr);
  // The header ends in a control byte, which the log writes as the four characters \x01; hence the
  // doubled backslash in the expected text. A count of one also rules out a repeated warning.
  EXPECT_EQ(log().count("Correlation Header appId=5*acctguid=acct-1\\x01 is invalid, txn will use an originating "
                        "header"),
            1u);
  const auto context = contextOf(handle);
  EXPECT_TRUE(context->isOriginating());
  EXPECT_FALSE(agent_->getBusinessTransactionGuid(handle).empty());
  EXPECT_EQ(agent_->getBusinessTransactionId(handle), 0) << "no id before registration";

  // A continuing transaction has no EUM fields.
  const TransactionHandle continuing = start("/orders", upstreamHeader());
  ASSERT_NE(continuing, nullptr);
  std::vector<std::pair<std::string, std::string>> fields;
  // The refusal shows only in the untouched vector and a DEBUG line, so a caller sees no fields
  // rather than an error.
  agent_->getEumCookieFields(continuing, false, fields);
  EXPECT_TRUE(fields.empty());
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "No eum for continuing transaction " + hexId(continuing)));
}

// A stop with an open exit call only moves the context to WAITING_FOR_EXIT_CALLS, and the stop of
// that exit call then completes the transaction. A drop skips this wait and forgets the
// transaction and its exit calls at once.
TEST_F(AppAgentTransactionsTest, AStopWaitsForOpenExitCallsAndADropForgetsThem) {
  const TransactionHandle handle = start();
  const ExitCallHandle open = httpExitCall(handle);
  ASSERT_NE(open, nullptr);
  agent_->startExitCall(open);
  EXPECT_EQ(agent_->getCorrelationHeader(open).empty(), false);

  // Held from here on because the handle disappears when the last exit call stops, and the STOPPED
  // state must still be readable then.
  const auto context = contextOf(handle);
  agent_->stopBusinessTransaction(handle);
  EXPECT_EQ(context->state(), ContextState::WAITING_FOR_EXIT_CALLS);
  EXPECT_EQ(contextOf(handle), context) << "the handle stays valid while it waits";
  agent_->stopExitCall(open);
  EXPECT_EQ(context->state(), ContextState::STOPPED);
  EXPECT_EQ(agent_->transactionHandleCount(), 0u);
  log().clear();
  // The handle value is used again after the agent has let go of it. The second stop must end in
  // exactly one log line.
  agent_->stopBusinessTransaction(handle);
  EXPECT_EQ(log().count("Passing invalid transaction context " + hexId(handle) + " to stopBusinessTransaction"), 1u);

  // Drop: two exit calls, one stopped; nothing is stopped or reported.
  const TransactionHandle dropped = start();
  const ExitCallHandle first = httpExitCall(dropped);
  const ExitCallHandle second = httpExitCall(dropped);
  agent_->startExitCall(first);
  agent_->startExitCall(second);
  agent_->stopExitCall(first);
  const auto droppedContext = contextOf(dropped);
  agent_->dropBusinessTransaction(dropped);
  EXPECT_EQ(agent_->transactionHandleCount(), 0u);
  EXPECT_EQ(agent_->exitCallHandleCount(), 0u);
  // The second call was still open at the drop, yet its handle no longer validates: a drop
  // releases exit calls whether they were stopped or not.
  EXPECT_EQ(agent_->validateExitCall(second), nullptr);
  // STARTED, not STOPPED, is what separates a drop from a stop: the context never went through the
  // stopping steps.
  EXPECT_EQ(droppedContext->state(), ContextState::STARTED);
  // The line names the header by its address, so droppedContext must stay alive until this text
  // has been built.
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::TRACE,
                        "Dropping BT with correlationHeader " + hexId(&droppedContext->correlationHeader()) +
                            " context " + hexId(dropped)));
}

TEST_F(AppAgentTransactionsTest, CorrelationHeaderOfAnExitCall) {
  const TransactionHandle handle = start();
  const ExitCallHandle exitCall = httpExitCall(handle);
  EXPECT_EQ(agent_->getCorrelationHeader(exitCall), "") << "built only when the call starts";
  agent_->startExitCall(exitCall);

  log().clear();
  EXPECT_EQ(agent_->getCorrelationHeader(nullptr), kNoTxDetectHeader);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Null exit call passed to getCorrelationHeader"));
  // The address of a local is a non-null handle that the agent did not issue, so it gets past the
  // null check and has to fail in the lookup.
  int unknown = 0;
  EXPECT_EQ(agent_->getCorrelationHeader(&unknown), kNoTxDetectHeader);

  // An ADD key without a registered id disables propagation.
  const ExitCallHandle unregistered =
      agent_->createExitCall(handle, "HTTP", "", "READ", "inventory", "no-such-item", false);
  // This call was not started either, yet the answer is the disabling header and not an empty
  // string. An unregistered key therefore decides the result before the start does.
  EXPECT_EQ(agent_->getCorrelationHeader(unregistered), kNoTxDetectHeader);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "Propogation disabled for exit call " + hexId(unregistered)));
}

// Starting a callback uses up its exit call: the call is stopped, and its header starts a new
// transaction under the given thread name. The caller passes no transaction name, so "/orders"
// must have been carried over.
TEST_F(AppAgentTransactionsTest, AsyncCallbacksContinueTheTransaction) {
  const TransactionHandle handle = start();
  const ExitCallHandle callback = agent_->createAsyncCallback(handle, "");
  ASSERT_NE(callback, nullptr);
  const TransactionHandle continued = agent_->startAsyncCallback(callback, "worker");
  ASSERT_NE(continued, nullptr);
  EXPECT_FALSE(agent_->hasExitCall(callback)) << "the callback's exit call is stopped";
  const auto continuedContext = contextOf(continued);
  EXPECT_EQ(continuedContext->threadName(), "worker");
  EXPECT_EQ(continuedContext->businessTransaction().getName(), "/orders");

  // With an unregistered ADD key the header is "notxdetect=true": no
  // transaction, but the exit call still stops.
  const ExitCallHandle disabled = agent_->createAsyncCallback(handle, "no-such-item");
  ASSERT_NE(disabled, nullptr);
  EXPECT_EQ(agent_->startAsyncCallback(disabled, "worker"), nullptr);
  EXPECT_FALSE(agent_->hasExitCall(disabled));

  // The two-exit-call form: B must be a held exit call.
  const TransactionHandle other = start("/billing");
  const ExitCallHandle b = httpExitCall(other);
  // Both refused attempts, with null and with an unknown address in place of b, must leave this
  // exit call held. The third attempt uses the same one and succeeds.
  const ExitCallHandle a = agent_->createAsyncCallback(handle, "");
  log().clear();
  EXPECT_EQ(agent_->startAsyncCallback(a, nullptr, "worker"), nullptr);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Null exit call passed to startAsyncCallback"));
  int stale = 0;
  EXPECT_EQ(agent_->startAsyncCallback(a, &stale, "worker"), nullptr);
  const TransactionHandle both = agent_->startAsyncCallback(a, b, "worker");
  ASSERT_NE(both, nullptr);
  EXPECT_FALSE(agent_->hasExitCall(a));
}

TEST_F(AppAgentTransactionsTest, ATransactionStartedBeforeAResetStopsInItsOldRegistry) {
  const TransactionHandle handle = start();
  const auto context = contextOf(handle);
  // The old state is held on purpose, so that its address can be compared at the end and cannot be
  // reused by the new state.
  const auto oldState = agent_->appAgentState();
  agent_->resetAgentState();
  ASSERT_NE(agent_->appAgentState(), oldState);
  EXPECT_EQ(start(), nullptr) << "the new state has no configuration yet";

  agent_->stopBusinessTransaction(handle);
  EXPECT_EQ(context->state(), ContextState::STOPPED);
  // The context must still point to the state it began in, even though the agent has moved on. The
  // cast converts the old pointer to the base type before the comparison.
  EXPECT_EQ(context->appAgentState().get(), static_cast<AppAgentStateServices*>(oldState.get()));
  EXPECT_EQ(agent_->transactionHandleCount(), 0u);
}

// The work in flight is the last owner of the replaced state: its
// transaction's metrics, its exit calls' backends and its error records must
// all be let go while that state's registries still exist (AddressSanitizer
// sees the difference).
TEST_F(AppAgentTransactionsTest, WorkInFlightAcrossAResetEndsBeforeItsOldState) {
  // The first step takes the exit call by reference so that it can create one; the second gets the
  // resulting handle by value. Rows without an exit call pass null through.
  struct Row {
    const char* what;
    std::function<void(TransactionHandle, ExitCallHandle&)> beforeReset;
    std::function<void(TransactionHandle, ExitCallHandle)> afterReset;
  };
  const auto startCall = [this](TransactionHandle handle, ExitCallHandle& call) {
    call = httpExitCall(handle);
    // A failed ASSERT returns from this lambda only, so the row would go on after it.
    ASSERT_NE(call, nullptr);
    agent_->startExitCall(call);
  };
  const std::vector<Row> rows = {
      {"a transaction", [](TransactionHandle, ExitCallHandle&) {}, [](TransactionHandle, ExitCallHandle) {}},
      {"an exit call", startCall, [this](TransactionHandle, ExitCallHandle call) { agent_->stopExitCall(call); }},
      {"an exit call with an error", startCall,
       [this](TransactionHandle, ExitCallHandle call) {
         agent_->addErrorToExitCall(call, "ConnectionRefused", "inventory down", true);
         agent_->stopExitCall(call);
       }},
      {"an error on the transaction",
       [this](TransactionHandle handle, ExitCallHandle&) {
         agent_->addErrorToTransaction(handle, "PaymentDeclined", "declined before", 500, true);
       },
       [this](TransactionHandle handle, ExitCallHandle) {
         agent_->addErrorToTransaction(handle, "PaymentDeclined", "declined after", 500, true);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A weak pointer watches the old state without owning it. A shared pointer here would keep the
    // state alive, and the check after the stop could never succeed.
    std::weak_ptr<AppAgentState> oldState = agent_->appAgentState();
    const TransactionHandle handle = start();
    ASSERT_NE(handle, nullptr);
    {
      // A registered transaction: its metrics register with the state.
      auto record = std::make_unique<BusinessTransactionRecord>();
      record->set_internalname("/orders");
      record->set_entrypointtype(kWebEntry);
      record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(10);
      // The context is used as a temporary that ends with this statement. A named copy would be
      // another owner and would hold the old state past the stop.
      contextOf(handle)->businessTransaction().markRegistered(std::move(record), 1);
    }
    ExitCallHandle call = nullptr;
    row.beforeReset(handle, call);

    agent_->resetAgentState();
    ASSERT_FALSE(oldState.expired()) << "the context keeps its state";
    row.afterReset(handle, call);
    // The stop comes after the row's last step because it releases the context, and with it the
    // old state; the check below would fail if an error record or exit call still held on.
    agent_->stopBusinessTransaction(handle);
    EXPECT_TRUE(oldState.expired()) << "the stop let go of the last owner";
    EXPECT_EQ(agent_->transactionHandleCount(), 0u);
    EXPECT_EQ(agent_->exitCallHandleCount(), 0u);
    // The reset left the agent with an unconfigured state, in which the next row's start() would
    // return null.
    initialise(*agent_->appAgentState());
  }
}

TEST_F(AppAgentTransactionsTest, CallerTimesAndNullHandles) {
  const TransactionHandle handle = start();
  agent_->setStartTimeForBusinessTransaction(handle, 1000);
  EXPECT_EQ(contextOf(handle)->getStartTime(), 1000);
  agent_->setTimeTakenMillisForBusinessTransaction(handle, 60000);
  EXPECT_EQ(contextOf(handle)->getTimeTaken(), 60000);

  log().clear();
  std::vector<std::pair<std::string, std::string>> fields;
  EXPECT_EQ(agent_->getBusinessTransactionId(nullptr), 0);
  // Each getter answers null with its empty value, 0 or "", and each of the five operations logs a
  // warning that names it, which the loop below checks.
  EXPECT_EQ(agent_->getBusinessTransactionGuid(nullptr), "");
  agent_->getEumCookieFields(nullptr, true, fields);
  agent_->setStartTimeForBusinessTransaction(nullptr, 1);
  agent_->setTimeTakenMillisForBusinessTransaction(nullptr, 1);
  for (const char* operation : {"getBusinessTransactionId", "getBusinessTransactionGuid", "getEumCookieFields",
                                "setStartTimeForBusinessTransaction", "setTimeTakenMillisForBusinessTransaction"}) {
    EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, std::string("Passing null transaction context to ") + operation))
        << operation;
  }
}

// Names, types, keys and texts from the host's calls or a request reach the
// log lines of naming, starting, exit calls and backends only through the
// outside-text helper: one with a line break cannot forge a line of its own,
// at any level.
TEST_F(AppAgentTransactionsTest, OutsideTextInTransactionAndExitCallLinesStaysOnItsLine) {
  // A line break, then text shaped like a log line of its own, then a DEL and two bytes above the
  // ASCII range, so each kind of unprintable byte is present.
  const std::string forged = "\n2024-05-01 10:00:00.000000|FATAL|agent| forged\x7F\xC3\xA9";
  const auto unprintable = [](const std::string& text) {
    for (const char ch : text) {
      // Where char is signed, 0xC3 would be negative; the cast makes it 195, so the range test
      // reads the real byte. Printable here means 0x20 to 0x7E.
      const auto byte = static_cast<unsigned char>(ch);
      if (byte < 0x20 || byte > 0x7E) return true;
    }
    return false;
  };

  MapRequestAccessor request;
  request.path("/orders" + forged).method("GET");
  bool excluded = true;
  bool eum = false;
  const std::string name = agent_->nameBusinessTransaction(kWebEntry, request.accessor(), excluded, eum);
  ASSERT_FALSE(excluded);
  const TransactionHandle handle = agent_->startBusinessTransaction(name, kWebEntry + forged, "");
  ASSERT_NE(handle, nullptr);
  const TransactionHandle plain = start();

  // One transaction carries the forged text in its own name and type, the other has plain ones, so
  // the exit-call lines are produced under both.
  for (const TransactionHandle transaction : {handle, plain}) {
    const ExitCallHandle exitCall = agent_->createExitCall(transaction, "HTTP" + forged, "sub" + forged,
                                                          "READ" + forged, "inventory" + forged, "add" + forged, false);
    ASSERT_NE(exitCall, nullptr);
    agent_->addIdentifyingProperty(exitCall, "HOST" + forged, "inventory" + forged);
    agent_->setExitCallDetails(exitCall, "GET /items" + forged);
    agent_->startExitCall(exitCall);
    agent_->getCorrelationHeader(exitCall);
    agent_->addErrorToExitCall(exitCall, "", "Timeout" + forged, "no answer" + forged, "no answer" + forged, {},
                               false);
    agent_->stopExitCall(exitCall);
  }
  const std::pair<std::string, std::string> host{"HOST", "shop" + forged};
  // This form creates and starts the call in one step and takes its properties as a pointer and a
  // count, here a single pair.
  const ExitCallHandle http = agent_->startExitCall(plain, "HTTP", "", "READ", "", false, "", &host, 1);
  ASSERT_NE(http, nullptr);
  agent_->stopExitCall(http);
  agent_->stopBusinessTransaction(handle);
  agent_->stopBusinessTransaction(plain);

  // The line break appears as the characters \x0A, which keeps the forged text on the same line.
  // These two checks also prove that the lines were logged at all; the loop below would pass on an
  // empty log.
  EXPECT_TRUE(log().contains("Named business transaction with entry point NODEJS_WEB as /orders\\x0A2024-05-01"));
  EXPECT_TRUE(log().contains("Starting BT with correlationHeader"));
  for (const auto& line : log().lines()) {
    EXPECT_FALSE(unprintable(line.text)) << line.text;
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
