// A transaction context over the real agent state parts, correlation header,
// business transaction and snapshot limits: its request GUID by the class of
// the incoming header, its identity text, binding, times, the snapshot record
// and the in-flight slow snapshot with its admission.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/guid.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "agent/node_properties_manager.h"
#include "app_agent/backends/backend.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/capturing_logger.h"
#include "support/fake_transaction_sources.h"
#include "support/test_business_transaction_context.h"

namespace zent {
namespace agent {
namespace {

using metrics::MetricPathHop;
using testing::CapturingLogger;
using testing::FakeRegistryServices;
using testing::TestAppAgentState;
using testing::TestBusinessTransactionContext;

// The header strings in the tests below spell these two values out as "appId=5" and
// "acctguid=acct-1", so changing either constant turns headers meant as our own into foreign ones.
constexpr std::int64_t kOurApp = 5;
const char kOurAccount[] = "acct-1";

// Each test gets a fresh logger, state and registry, so node properties, limit counts and log
// lines start anew. Inside a test the contexts share them, which is why the table-driven tests
// clear the log or the recorded metrics in each pass where they check them.
class BusinessTransactionContextTest : public ::testing::Test {
 protected:
  BusinessTransactionContextTest()
      : state_(std::make_shared<TestAppAgentState>(logger_)), registry_(*state_) {
    // The identity is in place before a test makes its first context, because whether an incoming
    // header counts as our own depends on it.
    state_->agentState().nodeIdentity().applicationId = kOurApp;
    state_->agentState().nodeIdentity().accountGUID = kOurAccount;
    // The clock stands still until a test moves it, so expected times are exact: a stop at 1000250
    // means 250 ms taken.
    state_->setNow(1000000);
  }

  // The test mostly holds the only reference to the result, so ctx.reset() destroys the context at
  // that point; the admission tests depend on this.
  std::shared_ptr<TestBusinessTransactionContext> context(const std::string& header = "") {
    return TestBusinessTransactionContext::make(header, state_);
  }

  // A transaction with static thresholds slow 300 and very slow 400.
  std::shared_ptr<BusinessTransaction> transaction(const std::string& name = "Checkout") {
    auto record = std::make_unique<BusinessTransactionRecord>();
    record->set_internalname(name);
    record->set_entrypointtype("NODEJS_WEB");
    // Each call builds a separate transaction over the shared registry, so backend call records
    // counted on one do not show up on another.
    auto bt = std::make_shared<BusinessTransaction>(registry_, std::move(record), true);
    BTRequestThresholds thresholds;
    thresholds.mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
    thresholds.mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(300);
    thresholds.mutable_startingnodeextremelyslowthreshold()->set_evaluationtype("STATIC");
    thresholds.mutable_startingnodeextremelyslowthreshold()->set_staticthresholdinmillis(400);
    bt->setThresholds(thresholds);
    bt->updateThresholdsFromStatistics();
    return bt;
  }

  // These are the counters that the contexts' slow snapshots are admitted against, so the tests
  // read admissions and their return here.
  SnapshotOverflowHandler& limits() { return registry_.snapshotOverflowHandler(); }

  // A backend in the state, with controller id 42 unless UNREGISTERED.
  std::shared_ptr<Backend> backend(BackendState backendState) {
    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("orders-db");
    info->mutable_resolutioninfo()->set_exitpointtype("DB");
    auto result = std::make_shared<Backend>(logger_, registry_.metricRegistry(), 1, std::move(info), false);
    if (backendState != BackendState::UNREGISTERED) {
      // The id goes into a copy of the backend's own info, which update() then applies together
      // with the state. An INVALID backend gets id 42 as well, so a test that sees it refused is
      // testing the state and not a lacking id.
      Backend::UnresolvedBackendCallInfo registered(result->info());
      registered.mutable_parent()->set_id(42);
      result->update(registered, backendState);
    }
    return result;
  }

  // An exit call made on the context and handed to it, as the facade does.
  static ExitCall& addCall(BusinessTransactionContext& ctx, ExitCallKind kind = ExitCallKind::SYNCHRONOUS,
                           const std::string& type = "DB", const std::string& backendName = "") {
    // The in-process kind uses the short constructor and ignores type and backendName, so passing
    // them along with that kind has no effect.
    auto call = kind == ExitCallKind::ASYNCHRONOUS_IN_PROCESS
                    ? std::make_unique<ExitCall>(ctx, -1)
                    : std::make_unique<ExitCall>(ctx, kind, type, "sub", backendName, false, "", -1);
    // The reference has to be taken before the move. The context owns the call from then on, so
    // the result is valid only as long as ctx lives.
    ExitCall& result = *call;
    ctx.exitCallCreated(std::move(call));
    return result;
  }

  // Streaming the pointer gives the same text that the context puts into its identity and log
  // lines, so the tests can compare whole messages.
  static std::string address(const BusinessTransactionContext& context) {
    std::ostringstream out;
    out << static_cast<const void*>(&context);
    return out.str();
  }

  // Declaration order matters: state_ is built on logger_ and registry_ on *state_, and
  // destruction runs the other way round.
  CapturingLogger logger_;
  std::shared_ptr<TestAppAgentState> state_;
  FakeRegistryServices registry_;
};

// An incoming GUID is kept only if application id and account both match ours, the text is a real
// GUID and "notxdetect" is not set. In the other cases the context makes a GUID of its own, which
// must still be well formed.
TEST_F(BusinessTransactionContextTest, RequestGuidByHeaderClass) {
  // The GUID is generated, so a context that makes its own will not match it by chance, and
  // EXPECT_NE below does show that the incoming one was dropped.
  const std::string guid = generateGuid();
  const std::string ours = std::string("appId=5*acctguid=") + kOurAccount;
  const struct {
    std::string header;
    bool keepsGuid;
    const char* traceKind;  // null: no TRACE line
  } cases[] = {
      {"", false, "originating"},
      {ours + "*guid=" + guid, true, nullptr},
      {ours + "*guid=" + guid + "*notxdetect=true", false, "disabled"},
      {"appId=6*acctguid=acct-1*guid=" + guid, false, nullptr},           // another application
      {"appId=5*acctguid=acct-2*guid=" + guid, false, nullptr},           // another account
      {"appId=5*guid=" + guid, false, nullptr},                           // no account
      {ours, false, nullptr},                                             // no guid
      {ours + "*guid=", false, nullptr},                                  // empty guid
      {ours + "*guid=not-a-guid", false, nullptr},                        // not a GUID text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    logger_.clear();
    auto ctx = context(c.header);
    // Only an empty header makes a context originating. A foreign or malformed one still counts as
    // incoming, even though its GUID is not used.
    EXPECT_EQ(c.header.empty(), ctx->isOriginating());
    if (c.keepsGuid) {
      EXPECT_EQ(guid, ctx->requestGuid());
    } else {
      EXPECT_NE(guid, ctx->requestGuid());
      EXPECT_TRUE(isGuidText(ctx->requestGuid()));
    }
    const bool traced = logger_.contains("correlation header for transaction");
    // The absence of the line is checked too: a header that is merely unusable is not traced, only
    // an empty one and one with "notxdetect".
    EXPECT_EQ(c.traceKind != nullptr, traced);
    if (c.traceKind) {
      EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::TRACE,
                              std::string("found a ") + c.traceKind + " correlation header for transaction " +
                                  address(*ctx)));
    }
  }
}

TEST_F(BusinessTransactionContextTest, IdentityTextAndBinding) {
  auto ctx = context();
  EXPECT_EQ(" id: " + address(*ctx) + " (No assigned BT)", ctx->identityText());

  auto bt = transaction();
  const std::vector<MetricPathHop> chain{{"frontend", "", "HTTP", {4}}};
  ctx->setBusinessTransaction(bt, chain);
  // The text changes with the binding, so messages logged before and after it name the same
  // address but not the same suffix.
  EXPECT_EQ(" id: " + address(*ctx) + " (bt=NODEJS_WEB:Checkout)", ctx->identityText());
  EXPECT_EQ(300, ctx->slowThreshold());
  EXPECT_EQ(chain, ctx->upstreamChain());

  // Later threshold changes do not reach the context; a second bind warns
  // and changes nothing.
  BTRequestThresholds slower;
  slower.mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
  slower.mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(900);
  bt->setThresholds(slower);
  // This bind passes another transaction and an empty chain, so if any part of it took effect, the
  // transaction, the threshold or the chain checked below would differ.
  ctx->setBusinessTransaction(transaction("Other"), {});
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN, "Business transaction already set for " + ctx->identityText()));
  EXPECT_EQ(&ctx->businessTransaction(), bt.get());
  EXPECT_EQ(300, ctx->slowThreshold());
  EXPECT_EQ(chain, ctx->upstreamChain());

  ctx->setUpstream(8, true, true, false);
  const UpstreamIdentity upstream = ctx->upstreamIdentity();
  EXPECT_EQ(8, upstream.appId);
  EXPECT_TRUE(upstream.crossApp);
  // Equal addresses mean that the identity refers to the context's own chain and holds no copy, so
  // it must not be used after the context is gone.
  EXPECT_EQ(&ctx->upstreamChain(), &upstream.chain);
}

TEST_F(BusinessTransactionContextTest, TimesComeFromTheSessionClockUnlessTheCallerSetsThem) {
  auto ctx = context();
  ctx->setBusinessTransaction(transaction(), {});
  EXPECT_EQ(ContextState::CREATED, ctx->state());
  ctx->start();
  EXPECT_EQ(ContextState::STARTED, ctx->state());
  // start() reads the session clock, which the fixture set to 1000000.
  EXPECT_EQ(1000000, ctx->getStartTime());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "starting transaction " + ctx->identityText()));

  ctx->setStartTime(999000);
  EXPECT_EQ(999000, ctx->getStartTime());
  state_->setNow(1000500);
  // The clock now says 1000500, so a start that took the time anew would replace the caller's
  // 999000.
  ctx->start();  // a second start restarts the measured clock only
  EXPECT_EQ(999000, ctx->getStartTime());

  // No time is known before a stop or an override, and the getter then answers 0 instead of the
  // time elapsed so far.
  EXPECT_EQ(0, ctx->getTimeTaken());
  ctx->setTimeTaken(250);
  EXPECT_EQ(250, ctx->getTimeTaken());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Overriding time taken for business transaction " + address(*ctx) + " to 250"));
}

TEST_F(BusinessTransactionContextTest, SlowHookNeedsAStartedBoundContextWithoutSnapshot) {
  auto unbound = context();
  // Forcing the state leaves the lack of a transaction as the reason for the refusal.
  unbound->setState(ContextState::STARTED);
  EXPECT_FALSE(unbound->requestSlowSnapshot());

  auto ctx = context();
  ctx->setBusinessTransaction(transaction(), {});
  EXPECT_FALSE(ctx->requestSlowSnapshot());  // not started yet
  ctx->start();
  // One successful request does four things together: it creates the snapshot, sets its kind and
  // trigger, enables snapshots in the correlation header and takes one admission from the limits.
  ASSERT_TRUE(ctx->requestSlowSnapshot());
  EXPECT_TRUE(ctx->hasSnapshot());
  EXPECT_EQ(SnapshotKind::BT_SNAPSHOT_ORIGINATING, ctx->snapshotKind());
  EXPECT_EQ(SnapshotTrigger::INFLIGHT_SLOW_SESSION, ctx->snapshotTrigger());
  EXPECT_TRUE(ctx->correlationHeader().isSnapshotEnabled());
  EXPECT_EQ(1u, limits().concurrentOrigSnapshotsCount());

  // A context that has a snapshot asks for no second admission.
  EXPECT_FALSE(ctx->requestSlowSnapshot());
  // The per-minute count is still 1, so the second request was turned down before it reached the
  // limits and used up nothing.
  EXPECT_EQ(1u, limits().origSnapshotsThisMinute());

  ctx->setState(ContextState::STOPPED);
  auto other = context();
  other->setBusinessTransaction(transaction(), {});
  other->start();
  // This context is bound, was started and has no snapshot, so only the waiting state can refuse
  // it.
  other->setState(ContextState::WAITING_FOR_EXIT_CALLS);
  EXPECT_FALSE(other->requestSlowSnapshot());

  // The admission is returned when the context goes.
  ctx.reset();
  // The other context was refused and holds no admission, so the count falls to 0 although it is
  // still alive.
  EXPECT_EQ(0u, limits().concurrentOrigSnapshotsCount());
}

TEST_F(BusinessTransactionContextTest, AdmissionPerKindAndRefusal) {
  // A header that carries "btid" makes the snapshot a continuing one, which is counted apart from
  // the originating ones and leaves their count alone.
  auto continuing = context("appId=5*acctguid=acct-1*btid=3");
  continuing->setBusinessTransaction(transaction(), {});
  continuing->start();
  ASSERT_TRUE(continuing->requestSlowSnapshot());
  EXPECT_EQ(SnapshotKind::BT_SNAPSHOT_CONTINUING, continuing->snapshotKind());
  EXPECT_EQ(1u, limits().concurrentContSnapshotsCount());
  continuing.reset();
  EXPECT_EQ(0u, limits().concurrentContSnapshotsCount());

  // A limit of 0 refuses the very first originating request.
  state_->agentState().nodePropertiesManager().updateProperty("max-originating-concurrent-snapshots", "0");
  auto refused = context();
  refused->setBusinessTransaction(transaction(), {});
  refused->start();
  EXPECT_FALSE(refused->requestSlowSnapshot());
  // A refusal must leave no trace: had the header stayed enabled, it would announce a snapshot
  // that does not exist.
  EXPECT_FALSE(refused->hasSnapshot());
  EXPECT_EQ(SnapshotKind::BT_SNAPSHOT_NONE, refused->snapshotKind());
  EXPECT_FALSE(refused->correlationHeader().isSnapshotEnabled());
  refused.reset();
  // A refused context took no admission and so must not return one, which would take the count
  // below the number really held.
  EXPECT_EQ(0u, limits().concurrentOrigSnapshotsCount());

  // A context without transaction returns nothing when it goes.
  auto unbound = context();
  // createSnapshot() works without a transaction and does not go through admission, so there is
  // nothing to give back when this context is destroyed.
  unbound->createSnapshot();
  unbound.reset();
  EXPECT_EQ(0u, limits().concurrentOrigSnapshotsCount());
}

TEST_F(BusinessTransactionContextTest, SlowTimeTakenOverrideStartsTheSnapshot) {
  const struct {
    std::int64_t timeTaken;
    bool starts;
  } cases[] = {{300, false}, {301, true}, {5000, true}};
  // Slow means strictly above the threshold of 300: 300 starts nothing, while 301 does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeTaken);
    auto ctx = context();
    EXPECT_FALSE(ctx->checkSlowAfterTimeTaken());  // no transaction
    ctx->setBusinessTransaction(transaction(), {});
    ctx->start();
    ctx->setTimeTaken(c.timeTaken);
    EXPECT_EQ(c.starts, ctx->checkSlowAfterTimeTaken());
    EXPECT_EQ(c.starts, ctx->hasSnapshot());
    // The 300 ms case is refused again because it is still not slow, the other two because they
    // now have a snapshot.
    EXPECT_FALSE(ctx->checkSlowAfterTimeTaken());  // at most one
  }
}

TEST_F(BusinessTransactionContextTest, CreateSnapshotOnce) {
  auto ctx = context();
  ctx->createSnapshot();
  ctx->createSnapshot();
  EXPECT_TRUE(ctx->hasSnapshot());
  EXPECT_TRUE(ctx->correlationHeader().isSnapshotEnabled());
  // The trigger stays NONE because the snapshot was asked for directly; only the slow path sets
  // INFLIGHT_SLOW_SESSION.
  EXPECT_EQ(SnapshotTrigger::NONE, ctx->snapshotTrigger());
}

TEST_F(BusinessTransactionContextTest, ExitCallsAreOwnedNewestFirstAndSeeTheContext) {
  auto ctx = context();
  EXPECT_EQ(nullptr, ctx->callingTransaction());
  EXPECT_EQ(&state_->dataFilters(), &ctx->dataFilters());
  EXPECT_EQ(&state_->transactionLimits(), &ctx->transactionLimits());
  EXPECT_EQ(kOurApp, ctx->nodeIdentity().applicationId);
  EXPECT_FALSE(ctx->hasRunningExitCalls());

  ExitCall& first = addCall(*ctx);
  ExitCall& second = addCall(*ctx, ExitCallKind::ASYNCHRONOUS_IN_PROCESS);
  EXPECT_EQ(2, ctx->exitCallCount());
  // Sequence numbers start at 1 and follow the order of handing over. findExitCall() looks calls
  // up by them, so the storage order does not matter to callers.
  EXPECT_EQ(1, first.sequenceNumber());
  EXPECT_EQ(2, second.sequenceNumber());
  EXPECT_EQ(&first, ctx->findExitCall(1));
  EXPECT_EQ(&second, ctx->findExitCall(2));
  EXPECT_EQ(nullptr, ctx->findExitCall(3));
  // A null call is ignored and uses up no count.
  ctx->exitCallCreated(nullptr);
  EXPECT_EQ(2, ctx->exitCallCount());

  // Every call counts as running until it stops, even one never started.
  EXPECT_TRUE(ctx->hasRunningExitCalls());
  first.start();
  second.start();
  // Each of the two starts raised this counter once, the in-process call included.
  EXPECT_EQ(2, ctx->headerRequests);
  EXPECT_TRUE(ctx->hasRunningExitCalls());
  // The newer call stops first, so the check has to look past it to the older one, which is still
  // running.
  second.stop();
  EXPECT_TRUE(ctx->hasRunningExitCalls());
  first.stop();
  EXPECT_FALSE(ctx->hasRunningExitCalls());

  auto bt = transaction();
  const std::vector<MetricPathHop> chain{{"7", "8", "HTTP", {}}};
  ctx->setBusinessTransaction(bt, chain);
  EXPECT_EQ(bt.get(), ctx->callingTransaction());
  EXPECT_EQ(chain, ctx->incomingChain());
}

// A record needs both a bound transaction and a backend that is not INVALID. The backend need not
// be registered: without a controller id it still gets one record.
TEST_F(BusinessTransactionContextTest, StartedExitCallRecordedOnlyWithABackendAndATransaction) {
  constexpr int kNoBackend = -1;
  struct Case {
    // A plain int lets one column hold both the enum's values and the marker for no backend.
    int backendState;  // kNoBackend or a BackendState
    bool bound;
    std::size_t records;
  } cases[] = {
      {kNoBackend, true, 0},
      {static_cast<int>(BackendState::INVALID), true, 0},
      {static_cast<int>(BackendState::UNREGISTERED), true, 1},  // the all-categories record
      {static_cast<int>(BackendState::REGISTERED), true, 1},
      {static_cast<int>(BackendState::REGISTERED), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "backend " << c.backendState << " bound " << c.bound);
    auto b = c.backendState == kNoBackend ? nullptr : backend(static_cast<BackendState>(c.backendState));
    auto bt = transaction();
    auto ctx = context();
    if (c.bound) ctx->setBusinessTransaction(bt, {});
    ExitCall& call = addCall(*ctx);
    if (b) call.setBackend(b);
    call.start();
    ctx->exitCallStarted(call);
    ctx->exitCallStarted(call);  // the same call again adds no record
    // The count is read from bt even in the unbound case, where the context never learned of it
    // and it must stay at 0.
    EXPECT_EQ(c.records, bt->backendCallCount());
  }
}

TEST_F(BusinessTransactionContextTest, ExitCallLocalityFollowsTheCaller) {
  // Local and non-local calls to one backend are kept apart.
  auto b = backend(BackendState::REGISTERED);
  auto bt = transaction();
  // Three contexts call the same backend for the same transaction. The first and third are local
  // and share a record, the second crosses applications and gets its own, which makes two.
  for (bool crossApp : {false, true, false}) {
    auto ctx = context();
    ctx->setUpstream(7, true, crossApp, false);
    ctx->setBusinessTransaction(bt, {});
    ExitCall& call = addCall(*ctx);
    call.setBackend(b);
    call.start();
    ctx->exitCallStarted(call);
  }
  EXPECT_EQ(2u, bt->backendCallCount());
}

// A call enters the snapshot once it has stopped and, if it goes to a backend, that backend has a
// controller id. An in-process call needs no backend.
TEST_F(BusinessTransactionContextTest, AsyncCallbackAddsACompleteCallToTheSnapshot) {
  auto registered = backend(BackendState::REGISTERED);
  auto unregistered = backend(BackendState::UNREGISTERED);
  auto caller = context();
  // The caller owns the four calls, so it has to outlive their use by the callback context.
  ExitCall& complete = addCall(*caller);
  complete.setBackend(registered);
  ExitCall& noBackendId = addCall(*caller);
  noBackendId.setBackend(unregistered);
  ExitCall& running = addCall(*caller, ExitCallKind::ASYNCHRONOUS_IN_PROCESS);
  ExitCall& inProcess = addCall(*caller, ExitCallKind::ASYNCHRONOUS_IN_PROCESS);
  for (ExitCall* call : {&complete, &noBackendId, &running, &inProcess}) call->start();
  // The call named running is left out on purpose and is the one refused for not having stopped.
  for (ExitCall* call : {&complete, &noBackendId, &inProcess}) call->stop();

  auto callback = context();
  callback->asyncCallbackStarted(complete, true);  // no snapshot: nothing
  EXPECT_EQ(nullptr, callback->snapshotRecord());
  callback->createSnapshot();
  for (ExitCall* call : {&complete, &noBackendId, &running, &inProcess}) callback->asyncCallbackStarted(*call, true);
  ASSERT_NE(nullptr, callback->snapshotRecord());
  EXPECT_EQ(2, callback->snapshotRecord()->snapshotexitcalls_size());  // complete and inProcess
}

// A stop goes through only when a transaction is bound and the context was started; otherwise the
// state stays as it was and no metric is recorded. "notxdetect" silences the warning for an
// unbound context, since going without a transaction is expected there.
TEST_F(BusinessTransactionContextTest, StopByStateAndHeader) {
  struct Case {
    const char* what;
    std::string header;
    bool bind;
    bool start;
    std::int64_t upstreamAppId;
    ContextState after;
    const char* warning;            // WARN text before the identity, or null
    std::vector<std::string> recorded;  // the registry's metric calls, in order
  } cases[] = {
      {"unbound", "", false, true, -1, ContextState::STARTED, "Calling stop on transaction but no BT set for transaction ",
       {}},
      {"unbound notxdetect", "notxdetect=true", false, true, -1, ContextState::STARTED, nullptr, {}},
      {"not started", "", true, false, -1, ContextState::CREATED, "Business transaction ", {}},
      {"originating", "", true, true, -1, ContextState::STOPPED, nullptr, {"application", "tier", "tierExitCall"}},
      {"same application", "", true, true, kOurApp, ContextState::STOPPED, nullptr, {"application", "tier"}},
      // A header of our application keeps its "tcip" when the binding
      // refreshes it (another application's would be reset).
      {"thread correlation", "appId=5*acctguid=acct-1*tcip=4", true, true, 7, ContextState::STOPPED, nullptr,
       {"tierExitCall"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.recorded.clear();
    logger_.clear();
    auto ctx = context(c.header);
    if (c.bind) ctx->setBusinessTransaction(transaction(), {});
    ctx->setUpstream(c.upstreamAppId, false, false, false);
    if (c.start) ctx->start();
    ctx->stop();
    EXPECT_EQ(c.after, ctx->state());
    if (c.warning) {
      EXPECT_TRUE(logger_.contains(c.warning));
      EXPECT_TRUE(logger_.contains(ctx->identityText()));
    } else {
      EXPECT_FALSE(logger_.contains("Calling stop on transaction"));
    }
    std::vector<std::string> recorded;
    for (const auto& r : registry_.recorded) recorded.emplace_back(r.what);
    EXPECT_EQ(c.recorded, recorded);
  }
}

// The first stop fixes the time taken, later ones only try again to finish. Time spent waiting for
// exit calls therefore does not count towards the request.
TEST_F(BusinessTransactionContextTest, DeferredStopKeepsTheTimeOfTheFirstStop) {
  auto ctx = context();
  ctx->setBusinessTransaction(transaction(), {});
  ctx->start();
  ExitCall& call = addCall(*ctx);  // never started: still blocks the stop
  state_->setNow(1000250);
  ctx->stop();
  EXPECT_EQ(ContextState::WAITING_FOR_EXIT_CALLS, ctx->state());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Waiting for exit calls to stop, cannot stop transaction " + ctx->identityText()));
  EXPECT_TRUE(registry_.recorded.empty());
  state_->setNow(1000900);
  ctx->stop();
  EXPECT_EQ(ContextState::WAITING_FOR_EXIT_CALLS, ctx->state());
  call.start();
  call.stop();
  // The stop is repeated once the last call has stopped, and this time nothing blocks it, so the
  // metrics are recorded.
  ctx->stop();
  EXPECT_EQ(ContextState::STOPPED, ctx->state());
  // 1000250 - 1000000 gives 250. The later clock value of 1000900 would have given 900.
  EXPECT_EQ(250, ctx->getTimeTaken());
  ASSERT_FALSE(registry_.recorded.empty());
  EXPECT_EQ(250, registry_.recorded.front().timeTakenMs);
  // 250 is below the slow threshold of 300, whereas 900 would have passed even the very slow one
  // of 400.
  EXPECT_EQ(UserExperience::NORMAL, registry_.recorded.front().requestClass);
}

// Database calls have a limit of their own and are merged into one record per pair before it
// applies, so they do not use up the two places for other calls.
TEST_F(BusinessTransactionContextTest, StopTrimsTheSnapshotsExitCallsToTheLimits) {
  state_->agentState().nodePropertiesManager().updateProperty("max-exit-calls-per-snapshot", "2");
  state_->agentState().nodePropertiesManager().updateProperty("max-jdbc-calls-per-snapshot", "1");
  auto b = backend(BackendState::REGISTERED);
  auto bt = transaction();
  bt->markRegistered(
      [] {
        auto r = std::make_unique<BusinessTransactionRecord>();
        r->set_internalname("Checkout");
        r->set_entrypointtype("NODEJS_WEB");
        // The transaction's controller id sits four parents up in the record, and the assertion
        // below makes sure it was found there.
        r->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(55);
        return r;
      }(),
      1);
  ASSERT_TRUE(bt->hasBtId());
  auto ctx = context();
  ctx->setBusinessTransaction(bt, {});
  ctx->start();
  ctx->createSnapshot();
  // Three HTTP calls (one over the limit) and two database pairs, one of
  // them called twice.
  std::vector<ExitCall*> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(&addCall(*ctx, ExitCallKind::SYNCHRONOUS, "HTTP"));
  calls.push_back(&addCall(*ctx, ExitCallKind::SYNCHRONOUS, "DB", "orders"));
  calls.push_back(&addCall(*ctx, ExitCallKind::SYNCHRONOUS, "DB", "orders"));
  calls.push_back(&addCall(*ctx, ExitCallKind::SYNCHRONOUS, "DB", "users"));
  for (ExitCall* call : calls) {
    // All six calls share one backend, so it is the name given to addCall() that separates
    // "orders" from "users".
    call->setBackend(b);
    call->start();
    call->stop();
  }
  // The overrides come before the context's stop, which adds them up per pair: calls 3 and 4 are
  // "orders", call 5 is "users".
  calls[3]->overrideTimeTaken(40);
  calls[4]->overrideTimeTaken(30);
  calls[5]->overrideTimeTaken(50);
  ctx->stop();
  // Exit calls that were dropped from the snapshot do not keep the context from stopping.
  EXPECT_EQ(ContextState::STOPPED, ctx->state());
  // The completed snapshot went to the snapshot manager.
  EXPECT_EQ(nullptr, ctx->snapshotRecord());
  google::protobuf::RepeatedPtrField<RequestSegmentData> handedOver;
  state_->snapshotManager().moveQueuedSnapshots(handedOver);
  ASSERT_EQ(1, handedOver.size());
  const auto& records = handedOver[0].snapshotexitcalls();
  ASSERT_EQ(3, records.size());  // two HTTP, then the one kept database pair
  // Two of the three HTTP calls fit, so exactly one is skipped and the line appears once.
  EXPECT_EQ(1u, logger_.count("skipping adding exitcall to snapshot as maximumExitCallsPerSnapshot 2 reached"));
  EXPECT_TRUE(logger_.contains("dropping 1 db exitcalls from snapshot as maximumDbExitCallsPerSnapshot 1 reached"));
  // "users" has the slowest single call, so ranking calls before merging them would have kept the
  // wrong pair.
  EXPECT_EQ(70, records[2].timetakeninmillis());  // "orders": 40 + 30 beats "users": 50
  EXPECT_EQ(2, records[2].count());
}

}  // namespace
}  // namespace agent
}  // namespace zent
