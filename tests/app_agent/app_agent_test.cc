/*
 * Drives the agent through TestAppAgent: building and resetting its state, taking settings before
 * the node starts, and resolving the handles by which a host names transactions and exit calls. In
 * the handle tests an object is entered with the agent, its handle is taken with handleOf, and
 * that handle is then passed to the find, lookup and validate methods until the entry is erased.
 * The current state is replaced on a reset, whereas agent info, settings and handle entries belong
 * to the agent and carry over. Tests therefore ask the agent for its state again after each reset.
 */
#include "app_agent/app_agent.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "DTOProtocolBuffers.pb.h"
#include "agent/event_registry.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction_context_store.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "support/capturing_logger.h"
#include "support/recording_app_agent_delegate.h"
#include "support/scripted_http_delegate.h"
#include "support/test_app_agent.h"
#include "support/test_business_transaction_context.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::RecordingAppAgentDelegate;
using testing::ScriptedHttpDelegate;
using testing::TestAppAgent;
using testing::TestBusinessTransactionContext;

class AppAgentTest : public ::testing::Test {
 protected:
  // The host is set before any agent exists because a state settles whether analytics is
  // configured when it is built. http_ is given httpLogger_, so the logger has to stay declared
  // ahead of it.
  AppAgentTest() : http_(httpLogger_) { http_.mutableAnalyticsInfo().host = "analytics.example"; }

  std::unique_ptr<TestAppAgent> makeAgent(LogLevel minLevel = LogLevel::TRACE) {
    auto logger = std::make_unique<CapturingLogger>();
    // The level must be set before the agent is built, since construction already writes the lines
    // some tests look at. After the move the logger is reachable only through capturingLogger().
    logger->setMinLevel(minLevel);
    return std::make_unique<TestAppAgent>(delegate_, http_, testing::testAppAgentInfo(), std::move(logger));
  }

  CapturingLogger httpLogger_;
  ScriptedHttpDelegate http_;
  RecordingAppAgentDelegate delegate_;
};

// Keeps the lines that describe the agent's identity, in the order written, and drops the rest of
// the channel, such as the operating system line.
std::vector<std::string> envLines(const CapturingLogger& logger) {
  std::vector<std::string> out;
  for (const auto& line : logger.lines()) {
    if (line.channel == kChannelEnv && line.text.find("name: ") != std::string::npos) out.push_back(line.text);
    // Searching backwards from position 0 can match only at the start of the text, which makes
    // this a prefix test.
    if (line.channel == kChannelEnv && line.text.rfind("Agent type: ", 0) == 0) out.push_back(line.text);
  }
  return out;
}

TEST_F(AppAgentTest, ConstructionWritesItsLinesAndRecordsTheRestartEvent) {
  const auto agent = makeAgent();
  const std::vector<std::string> all = {"Agent type: NODEJS_APP_AGENT", "Application name: shop",
                                        "Tier name: checkout", "Node name: node-1"};
  EXPECT_EQ(envLines(agent->capturingLogger()), all);
  EXPECT_TRUE(agent->capturingLogger().has(kChannelEnv, LogLevel::DEBUG, "Agent type: NODEJS_APP_AGENT"));
  EXPECT_TRUE(agent->namingRulesRequired());
  EXPECT_EQ(&agent->appAgentState()->agentInfo(), &agent->agentInfo());
  EXPECT_TRUE(agent->appAgentState()->analyticsConfigured());

  const auto state = agent->appAgentState();
  // The restart event was recorded during construction, before this flag is set, and must still be
  // there to read afterwards.
  state->setInitialConfigUpdateReceived(true);
  com::corvanthine::ee::dto::pb::ProtocolBufferAgentEventData events;
  state->eventRegistry().fillEventData(events);
  ASSERT_EQ(events.agentedlist_size(), 1);
  EXPECT_EQ(events.agentedlist(0).summary(), "Agent was re-started, Node: node-1, Tier: checkout");
  EXPECT_EQ(events.agentedlist(0).notificationseverity(), "INFO");
  EXPECT_EQ(events.agentedlist(0).type(), "APP_SERVER_RESTART");

  const auto quiet = makeAgent(LogLevel::INFO);
  // The type line is written at DEBUG, so an agent that logs from INFO upwards shows the same list
  // without its first element.
  const std::vector<std::string> withoutType(all.begin() + 1, all.end());
  EXPECT_EQ(envLines(quiet->capturingLogger()), withoutType);
}

TEST_F(AppAgentTest, AResetBuildsANewStateWithAFreshAnalyticsCheck) {
  const auto agent = makeAgent();
  // Holding the old state keeps it alive across the reset. Otherwise the new state could be
  // allocated at the same address and the pointer comparisons below would mean nothing.
  const auto before = agent->appAgentState();
  http_.mutableAnalyticsInfo().host.clear();
  // The port is filled in on purpose: the new state must decide by the host, and an empty one is
  // enough to count as not configured.
  http_.mutableAnalyticsInfo().port = 9090;

  agent->resetAgentState();

  const auto after = agent->appAgentState();
  ASSERT_NE(after, before);
  EXPECT_NE(&after->controllerSession(), &before->controllerSession());
  EXPECT_NE(&after->scheduler(), &before->scheduler());
  EXPECT_EQ(delegate_.core.resets, 1);
  EXPECT_EQ(agent->capturingLogger().count("Agent state reset"), 1u);
  EXPECT_FALSE(after->analyticsConfigured()) << "an empty host with a port is not configured";
  // The old state keeps the answer it was built with, although the delegate's data has changed
  // since.
  EXPECT_TRUE(before->analyticsConfigured());
  EXPECT_EQ(&after->agentInfo(), &agent->agentInfo());
}

// The rows share one agent and run in order, each entering its phase from where the previous one
// left off. Reordering them changes what they test.
TEST_F(AppAgentTest, SettingsAreTakenOnlyBeforeTheNodeStarts) {
  // Filters add up within a state: each phase sets its own pattern.
  const auto filterOf = [](const std::string& name) {
    // For key0 the pattern is ^key0$. The anchors make each filter match its own key only, so one
    // round's filter cannot pass for another's.
    return R"({"dataFilters":[{"appliesTo":"user-data","matchPattern":"^)" + name + R"($"}]})";
  };
  const auto agent = makeAgent();
  // Fetches the state on every call, so after a reset the question goes to the new state and not
  // to the one it replaced.
  const auto filtered = [&](const std::string& name) {
    return agent->appAgentState()->dataFilters().isUserDataFiltered(name);
  };
  // Counts over the whole log, which is not cleared between rows; the loop therefore compares the
  // totals before and after its three calls.
  const auto refusals = [&] {
    return agent->capturingLogger().count("Cannot set agent metadata after node start") +
           agent->capturingLogger().count("Cannot set agent sensitive data filters after node start");
  };

  struct Row {
    const char* phase;
    std::function<void()> enter;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"before the initial configuration", [] {}, true},
      {"after it", [&] { agent->appAgentState()->setInitialConfigUpdateReceived(true); }, false},
      {"while the controller has the agent disabled",
       [&] { agent->appAgentState()->setInitialConfigUpdateReceived(false); }, true},
      {"after a reset, before the new state's initial configuration", [&] { agent->resetAgentState(); }, true},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase);
    row.enter();
    const auto refusedBefore = refusals();
    const std::string name = "key" + std::to_string(round++);
    agent->setAgentMetadata(name, "first");
    // The first value for a name wins. The repeat is ignored without a refusal line, which is why
    // an accepted row still expects none.
    agent->setAgentMetadata(name, "second");
    agent->setSensitiveDataFilters(filterOf(name));
    EXPECT_EQ(agent->agentInfo().metadata.count(name), row.accepted ? 1u : 0u);
    if (row.accepted) EXPECT_EQ(agent->agentInfo().metadata.at(name), "first");
    EXPECT_EQ(filtered(name), row.accepted);
    // A refused row logs three lines: two for the metadata calls and one for the filters.
    EXPECT_EQ(refusals() - refusedBefore, row.accepted ? 0u : 3u);
  }
  // Metadata and filters are the agent's: both survive a reset.
  EXPECT_EQ(agent->agentInfo().metadata.size(), 3u);
  // key3 was set on the state made by the last row's reset. After one more reset both key3 and
  // key0, which was given two states earlier, must be applied again. key1 was refused, which
  // leaves three metadata entries.
  EXPECT_TRUE(filtered("key3"));
  agent->resetAgentState();
  EXPECT_TRUE(filtered("key0"));
  EXPECT_TRUE(filtered("key3"));
  EXPECT_EQ(agent->agentInfo().metadata.size(), 3u);
}

// Adds an agent that exists before the test body starts. It is a member of the derived class, so
// it is built after the delegates it refers to and destroyed before them.
class AppAgentHandleTest : public AppAgentTest {
 protected:
  // The context takes the agent's current state, so one started after a reset belongs to the new
  // state. Entering it is what makes its handle resolvable.
  std::shared_ptr<BusinessTransactionContext> startContext() {
    auto context = TestBusinessTransactionContext::make("", agent_->appAgentState());
    agent_->enterTransaction(context);
    return context;
  }
  // Ownership of the call passes to the context, so the returned reference is good only while that
  // context lives. Erasing the agent's entry does not destroy the call.
  ExitCall& addExitCall(const std::shared_ptr<BusinessTransactionContext>& context, ExitCallKind kind) {
    auto call = kind == ExitCallKind::ASYNCHRONOUS_IN_PROCESS
                    ? std::make_unique<ExitCall>(*context, 7)
                    : std::make_unique<ExitCall>(*context, kind, "HTTP", "", "", false, "", -1);
    // Taken before the move, because the unique_ptr is empty afterwards.
    ExitCall& result = *call;
    context->exitCallCreated(std::move(call));
    agent_->enterExitCall(&result, context);
    return result;
  }
  CapturingLogger& log() { return agent_->capturingLogger(); }

  std::unique_ptr<TestAppAgent> agent_ = makeAgent();
};

TEST_F(AppAgentHandleTest, TransactionLookups) {
  const auto context = startContext();
  const ExitCall& exitCall = addExitCall(context, ExitCallKind::ASYNCHRONOUS_IN_PROCESS);
  const auto stale = startContext();
  const TransactionHandle staleHandle = AppAgent::handleOf(*stale);
  // The test still holds this context, so the refusals below come from the missing entry and not
  // from a dead object.
  agent_->eraseTransaction(stale.get());

  EXPECT_EQ(agent_->findTransaction(AppAgent::handleOf(*context), "needSnapshot"), context);
  EXPECT_EQ(agent_->lookupTransaction(AppAgent::handleOf(*context), "needSnapshot"), context);
  EXPECT_TRUE(log().lines().empty() || log().lines().back().level < LogLevel::WARN);

  struct Row {
    const char* what;
    TransactionHandle handle;
    std::string warning;
  };
  // The address of a local variable is a valid pointer that was never given out as a handle.
  int unknown = 0;
  const std::vector<Row> rows = {
      {"unknown", &unknown, "Passing invalid transaction context " + hexId(&unknown) + " to stopBusinessTransaction"},
      {"stale", staleHandle, "Passing invalid transaction context " + hexId(staleHandle) + " to stopBusinessTransaction"},
      {"the context's address", context.get(),
       "Passing invalid transaction context " + hexId(context.get()) + " to stopBusinessTransaction"},
      {"an exit call", AppAgent::handleOf(exitCall),
       "Passing invalid transaction context " + hexId(AppAgent::handleOf(exitCall)) + " to stopBusinessTransaction"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log().clear();
    EXPECT_EQ(agent_->findTransaction(row.handle, "stopBusinessTransaction"), nullptr);
    EXPECT_EQ(agent_->lookupTransaction(row.handle, "stopBusinessTransaction"), nullptr);
    // Two, because the find and the lookup each write the same warning.
    EXPECT_EQ(log().count(row.warning), 2u);
  }
  log().clear();
  EXPECT_EQ(agent_->findTransaction(nullptr, "stopBusinessTransaction"), nullptr);
  EXPECT_EQ(agent_->lookupTransaction(nullptr, "stopBusinessTransaction"), nullptr);
  // On null the two methods word the warning differently: findTransaction names itself, while
  // lookupTransaction names the operation passed to it.
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing null transaction context to findTransaction"));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing null transaction context to stopBusinessTransaction"));
}

TEST_F(AppAgentHandleTest, ExitCallLookupsAndValidation) {
  const auto context = startContext();
  ExitCall& inProcess = addExitCall(context, ExitCallKind::ASYNCHRONOUS_IN_PROCESS);
  // Not given a usable backend, and correlation stays enabled, so validation must reject it
  // although the agent holds its entry.
  ExitCall& unstarted = addExitCall(context, ExitCallKind::SYNCHRONOUS);
  ExitCall& uncorrelated = addExitCall(context, ExitCallKind::ASYNCHRONOUS);
  // With correlation disabled the call passes validation without a backend, as an in-process call
  // does.
  uncorrelated.disableCorrelation();
  ExitCall& stopped = addExitCall(context, ExitCallKind::ASYNCHRONOUS_IN_PROCESS);
  // Only the agent's entry goes. The context still owns the object, so reading its handle for the
  // table below is allowed.
  agent_->eraseExitCall(&stopped);

  const auto h = [](const ExitCall& call) { return AppAgent::handleOf(call); };
  struct Row {
    const char* what;
    ExitCallHandle handle;
    // Validation is stricter than holding: the call that was created but not started is held, yet
    // validates to null.
    ExitCall* valid;      // what validateExitCall gives
    bool held;            // what hasExitCall and the lookup say
    std::string warning;  // of validateExitCall
  };
  const std::vector<Row> rows = {
      {"in-process, without a backend", h(inProcess), &inProcess, true, ""},
      {"correlation disabled", h(uncorrelated), &uncorrelated, true, ""},
      {"created, not started", h(unstarted), nullptr, true,
       "Error in Validation: exit call " + hexId(h(unstarted)) + " has an invalid backend"},
      {"stopped (entry erased)", h(stopped), nullptr, false,
       "Error in Validation: exit call " + hexId(h(stopped)) + " is invalid"},
      {"the exit call's address", &inProcess, nullptr, false,
       "Error in Validation: exit call " + hexId(&inProcess) + " is invalid"},
      {"a transaction handle", AppAgent::handleOf(*context), nullptr, false,
       "Error in Validation: exit call " + hexId(AppAgent::handleOf(*context)) + " is invalid"},
      {"null", nullptr, nullptr, false, "Error in Validation: null exit call"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log().clear();
    EXPECT_EQ(agent_->validateExitCall(row.handle), row.valid);
    if (!row.warning.empty()) EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, row.warning));
    EXPECT_EQ(agent_->hasExitCall(row.handle), row.held);

    log().clear();
    // The second argument is the complete message for a null handle; the third is only the
    // operation name that ends the message for an unknown one.
    const auto held = agent_->lookupExitCall(row.handle, "Calling start on a null exit call", "startExitCall");
    EXPECT_EQ(static_cast<bool>(held), row.held);
    if (row.held) {
      // Compares handles and not addresses, and tolerates a null call so that a failure is
      // reported instead of crashing the test.
      EXPECT_EQ(held.exitCall != nullptr ? h(*held.exitCall) : nullptr, row.handle);
      EXPECT_EQ(held.context, context);
    } else if (row.handle == nullptr) {
      EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Calling start on a null exit call"));
    } else {
      EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                            "Passing invalid exit call " + hexId(row.handle) + " to startExitCall"));
    }
  }
}

TEST_F(AppAgentHandleTest, AHeldExitCallKeepsItsContextAliveAndAGoneContextIsNeverUsed) {
  auto context = startContext();
  ExitCall& call = addExitCall(context, ExitCallKind::ASYNCHRONOUS_IN_PROCESS);
  // Copied now because the call is destroyed with its context, after which the reference can no
  // longer be used to ask for the handle.
  const ExitCallHandle handle = AppAgent::handleOf(call);
  std::weak_ptr<BusinessTransactionContext> watch = context;
  {
    const auto held = agent_->lookupExitCall(handle, "null", "stopExitCall");
    ASSERT_TRUE(held);
    // Erasing the entry and then resetting the local pointer leaves the lookup result as the only
    // owner, so the next check proves that the result itself shares ownership.
    agent_->eraseTransaction(context.get());
    context.reset();
    EXPECT_FALSE(watch.expired()) << "the lookup holds the context";
  }
  EXPECT_TRUE(watch.expired());
  // The exit call died with its context; its entry was not erased (a fault
  // elsewhere), yet nothing dereferences it.
  EXPECT_EQ(agent_->validateExitCall(handle), nullptr);
  EXPECT_FALSE(agent_->lookupExitCall(handle, "null", "stopExitCall"));
  EXPECT_EQ(agent_->transactionHandleCount(), 0u);
}

// A reset replaces only the agent's current state. Handles are resolved by the agent, so they go
// on working, and the context keeps the state it was started with, including while it is being
// stopped.
TEST_F(AppAgentHandleTest, AContextMadeBeforeAResetKeepsItsStateAndItsHandle) {
  const auto context = startContext();
  const auto oldState = agent_->appAgentState();
  agent_->resetAgentState();
  EXPECT_NE(agent_->appAgentState(), oldState);
  EXPECT_EQ(agent_->findTransaction(AppAgent::handleOf(*context), "stopBusinessTransaction"), context);
  EXPECT_EQ(&context->appAgentState()->agentState(), oldState.get());
}

// A handle kept after its context went must not reach a context made later at
// the same address (a second stop from the host would end someone else's
// transaction). Each object is made in the storage its predecessor left, so
// the address is reused whatever the allocator does (AddressSanitizer's
// quarantine never hands a freed block out again soon).
TEST_F(AppAgentHandleTest, AStaleHandleNeverReachesALaterObjectAtTheSameAddress) {
  // Raw storage with the size and alignment of each type. Placing one object after another in it
  // guarantees the same address, which the heap would not.
  alignas(TestBusinessTransactionContext) unsigned char contextBlock[sizeof(TestBusinessTransactionContext)];
  alignas(ExitCall) unsigned char callBlock[sizeof(ExitCall)];
  const auto contextInBlock = [&] {
    auto header = std::make_unique<CorrelationHeader>("", 9, agent_->appAgentState()->agentState().logger());
    std::shared_ptr<BusinessTransactionContext> context(
        new (contextBlock) TestBusinessTransactionContext(std::move(header), agent_->appAgentState()),
        [](BusinessTransactionContext* c) { c->~BusinessTransactionContext(); });
    agent_->enterTransaction(context);
    return context;
  };
  // The context outlives the call, which it does not own here.
  const auto callInBlock = [&](const std::shared_ptr<BusinessTransactionContext>& context) {
    // Nothing owns this call, so each one needs an explicit destructor call before the block is
    // used again and before its context goes.
    ExitCall* call = new (callBlock) ExitCall(*context, 7);
    agent_->enterExitCall(call, context);
    return call;
  };

  auto first = contextInBlock();
  ExitCall* firstCall = callInBlock(first);
  // Both handles are read while the objects are alive; only the copied values may be used once the
  // storage has been refilled.
  const TransactionHandle staleHandle = AppAgent::handleOf(*first);
  const ExitCallHandle staleCall = AppAgent::handleOf(*firstCall);
  // The call is erased and destroyed first because it was built on the context, and the agent is
  // told about each object before its destructor runs.
  agent_->eraseExitCall(firstCall);
  firstCall->~ExitCall();
  agent_->eraseTransaction(first.get());
  first.reset();

  const auto later = contextInBlock();
  ExitCall* laterCall = callInBlock(later);
  // The precondition of the test: without the same addresses the stale handles would be refused
  // for an ordinary reason and the checks below would prove nothing.
  ASSERT_EQ(static_cast<void*>(later.get()), static_cast<void*>(contextBlock));
  ASSERT_EQ(static_cast<void*>(laterCall), static_cast<void*>(callBlock));

  EXPECT_NE(AppAgent::handleOf(*later), staleHandle);
  EXPECT_EQ(agent_->lookupTransaction(staleHandle, "stopBusinessTransaction"), nullptr);
  // The new object must still be reachable through its own handle, so that refusing the old one is
  // not the result of refusing everything at this address.
  EXPECT_EQ(agent_->lookupTransaction(AppAgent::handleOf(*later), "stopBusinessTransaction"), later);
  EXPECT_NE(AppAgent::handleOf(*laterCall), staleCall);
  EXPECT_FALSE(agent_->lookupExitCall(staleCall, "null", "stopExitCall"));
  EXPECT_FALSE(agent_->hasExitCall(staleCall));
  EXPECT_EQ(agent_->lookupExitCall(AppAgent::handleOf(*laterCall), "null", "stopExitCall").exitCall, laterCall);

  // The agent is a fixture member and outlives the two local blocks, so its entries are removed
  // before the storage disappears. The later context is destroyed afterwards, when its pointer
  // leaves scope.
  agent_->eraseExitCall(laterCall);
  laterCall->~ExitCall();
  agent_->eraseTransaction(later.get());
}

TEST_F(AppAgentHandleTest, APurgeReportsOnlyContextsPastItsBound) {
  constexpr std::int64_t kNow = 1700000000000;
  const auto state = agent_->appAgentState();
  // A fixed clock makes the ages exact to the millisecond, which the boundary case needs. The
  // lambda can use kNow without capturing it because it is a constant expression.
  state->controllerSession().setClock([] { return kNow; });
  BusinessTransactionContextStore& store = state->businessTransactionRegistry().contextStore();
  std::vector<std::shared_ptr<BusinessTransactionContext>> contexts;
  // One millisecond past the bound, exactly on it, and one second old. Only the first is dropped,
  // so the comparison is strict and two contexts stay in the store.
  for (const std::int64_t age : {kContextPurgeAgeMillis + 1, kContextPurgeAgeMillis, std::int64_t{1000}}) {
    contexts.push_back(startContext());
    // Replaces the start time before the context enters the store, so the purge sees the intended
    // age.
    contexts.back()->setStartTime(kNow - age);
    store.add(contexts.back());
  }

  agent_->btPurgeChecker();

  // The delegate recorded a raw pointer. The contexts vector still owns the object, so its address
  // cannot have been reused by the time it is compared.
  EXPECT_EQ(delegate_.dropped, std::vector<BusinessTransactionContext*>{contexts[0].get()});
  EXPECT_EQ(store.size(), 2u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
