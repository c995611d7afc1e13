// Errors on a transaction context, over the real error registry, filters,
// snapshot limits, diagnostic registry and controller session: which errors
// are recorded and how, the error snapshot within both limits, and what the
// records become at the stop (diagnostics, counts, details and flags).

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "ErrorMonitor.pb.h"
#include "agent/log.h"
#include "agent/node_properties_manager.h"
#include "app_agent/diagnostics/diagnostic_data.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/error_registry.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "support/context_test_fixture.h"

namespace zent {
namespace agent {
namespace {

using testing::ContextTest;

// The fixture adds helpers that put the real registries into a chosen state: a controller version
// that accepts stack traces, a diagnostic that has been answered, and short forms for reporting. A
// test usually prepares such a state, reports errors on a context and then reads either the
// context's records or the result of filterErrorDiagnostics.
class ContextErrorsTest : public ContextTest {
 protected:
  // Support is derived from the controller version in a registration answer, so the helper plays
  // such an answer through the session instead of setting a flag. A test can call it midway to
  // compare behaviour before and after.
  void supportStackTraceAdds() {
    zentrovalis::pb::Agent::AgentConfigResponse answer;
    answer.set_controllerversion("4-5-0");
    state_->session().processRegistration(answer, "NODEJS_APP_AGENT");
    ASSERT_TRUE(state_->appControllerSession().supportsStackTraceAdds());
  }

  // Queued and sent, then answered with the id (registered when id >= 0).
  static void answer(DiagnosticData& item, std::int64_t id) {
    // An item that has already left the unregistered state skips the queueing step and goes
    // straight to being sent.
    if (item.unregistered()) item.markQueuedForRegistration();
    item.markSentToController();
    auto record = std::make_unique<RegisteredDiagnostic>();
    record->set_id(id);
    record->set_name(item.key());
    item.setDto(std::move(record));
    // A negative id leaves the item answered but not registered. The table test below uses -1 this
    // way to get a blacklisted diagnostic.
    if (id >= 0) item.markRegistered();
  }

  // The message is built from the name, so errors with different names also differ in their
  // messages. With countsAsError false the error is still recorded.
  static void simpleError(BusinessTransactionContext& ctx, const std::string& name, std::int32_t code = 0,
                          bool countsAsError = true) {
    ctx.reportError("", name, "", "message of " + name, "", "", {}, code, countsAsError, true);
  }

  // The list is built on the first call and shared afterwards, so the returned reference stays
  // valid for the whole run.
  static const std::vector<StackFrame>& frames() {
    static const std::vector<StackFrame> result{{"Orders", "place", "orders.js", 12}};
    return result;
  }
};

// Two separate rules are loaded: the message filter masks text in errors that are kept, while the
// ignore pattern in the error configuration stops an error from being recorded at all.
TEST_F(ContextErrorsTest, RefusedErrorsAreNotRecorded) {
  ASSERT_TRUE(state_->filters().reset(R"({"messageFilters":[{"messageType":"throwable","matchPattern":"secret"}]})"));
  ErrorConfiguration config;
  auto* ignore = config.add_ignoreexceptionmsgpatterns();
  ignore->set_matchtype("CONTAINS");
  ignore->set_matchpattern("ignore me");
  state_->mutableErrorRegistry().setConfig(config);
  auto ctx = context();

  // An empty name is refused, and so is a key prefix that comes without a summary. Each leaves its
  // own log line.
  ctx->reportError("", "", "", "m", "", "", {}, 0, true, false);
  EXPECT_TRUE(logger_.contains("calling reportError with empty name on transaction 0x"));
  ctx->reportError("pfx", "E", "", "m", "", "", {}, 0, true, false);
  EXPECT_TRUE(logger_.contains("calling reportError with non-empty key prefix pfx but empty summary on transaction"));
  // The pattern is a part of this message, which is enough for CONTAINS. The HTTP code 500 does
  // not save the error from being ignored.
  ctx->reportError("", "Ignored", "", "please ignore me", "", "", {}, 500, true, false);
  EXPECT_TRUE(logger_.contains("Ignoring error with name \"Ignored\" code 500 during transaction"));
  EXPECT_FALSE(ctx->hasErrors());

  // A .NET host applies the message rules itself.
  state_->mutableAgentInfo().agentType = "DOT_NET_APP_AGENT";
  // This is the message that was ignored above, on the same context. The agent type is thus looked
  // at when an error is reported, not when the context is made.
  ctx->reportError("", "Kept", "", "please ignore me", "", "", {}, 0, true, false);
  // The message is kept, and logged, only as the filters leave it.
  ctx->reportError("", "Leak", "", "the secret is 42", "dn", "dt", frames(), 0, false, false);
  // The two are "Kept" and "Leak"; the three refused errors add nothing.
  ASSERT_EQ(2u, ctx->errorCount());
  // The newest error is at the front, so this is "Leak".
  const TransactionErrorRecord& leak = ctx->errors().front();
  EXPECT_EQ("****", leak.message);
  EXPECT_EQ("dn", leak.detailName);
  EXPECT_EQ("dt", leak.detailText);
  EXPECT_FALSE(leak.countsAsError);
  EXPECT_EQ(frames().size(), leak.stackTrace.size());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::TRACE,
                          "reportError invoked: name=\"Leak\" message \"****\" httpStatusCode=0"));
  // Searching the whole log shows that no other line carries the raw message either.
  EXPECT_FALSE(logger_.contains("secret is"));
}

// A snapshot has to pass the limit of its own transaction and the limit of the agent. Each is
// exhausted in turn here, and in both cases the error itself must survive the refusal.
TEST_F(ContextErrorsTest, ErrorSnapshotWithinBothLimits) {
  auto bt = transaction(7);
  // Not counted as an error: recorded, no snapshot.
  auto quiet = started(bt);
  simpleError(*quiet, "Soft", 0, false);
  EXPECT_FALSE(quiet->hasSnapshot());
  EXPECT_EQ(1u, quiet->errorCount());

  // The transaction allows two error snapshots a minute.
  std::vector<std::shared_ptr<testing::TestBusinessTransactionContext>> contexts;
  // All three contexts belong to the same transaction, so they draw on one allowance: the first
  // two use it up and the third finds nothing left.
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(started(bt));
    simpleError(*contexts.back(), "Hard");
    EXPECT_EQ(1u, contexts.back()->errorCount());
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(contexts[i]->hasSnapshot());
    EXPECT_EQ(SnapshotKind::BT_SNAPSHOT_ERROR, contexts[i]->snapshotKind());
    EXPECT_EQ(SnapshotTrigger::ERROR_SAMPLING, contexts[i]->snapshotTrigger());
    // The correlation header has to agree with the context, since it carries the snapshot decision
    // along with the request.
    EXPECT_TRUE(contexts[i]->correlationHeader().isSnapshotEnabled());
  }
  EXPECT_FALSE(contexts[2]->hasSnapshot());
  EXPECT_EQ(SnapshotKind::BT_SNAPSHOT_NONE, contexts[2]->snapshotKind());
  EXPECT_EQ(1u, logger_.count("Skipping snapshot for BT " + address(*contexts[2]) +
                              " (bt ID 7) as snapshot limit hit"));
  // The count stays at 2 after four errors: neither the refused snapshot nor the uncounted "Soft"
  // error uses any of the agent-wide allowance.
  EXPECT_EQ(2u, registry_.snapshotOverflowHandler().errorSnapshotsThisMinute());

  // The agent-wide limit refuses another transaction's error snapshot.
  state_->agentState().nodePropertiesManager().updateProperty("max-error-snapshots-per-minute", "2");
  auto other = started(transaction(8, "Other"));
  simpleError(*other, "Hard");
  EXPECT_FALSE(other->hasSnapshot());
  EXPECT_TRUE(logger_.contains("(bt ID 8) as snapshot limit hit"));

  // Unbound: no snapshot, the error is still kept.
  auto unbound = context();
  simpleError(*unbound, "Hard");
  EXPECT_FALSE(unbound->hasSnapshot());
  EXPECT_EQ(1u, unbound->errorCount());
}

// The error changes the trigger but not the kind, and it does so even when it does not count as an
// error.
TEST_F(ContextErrorsTest, ErrorOnAnExistingSnapshotOnlyRelabelsIt) {
  auto ctx = started(transaction(7));
  ASSERT_TRUE(ctx->requestSlowSnapshot());
  // Read after the slow snapshot exists, so the comparison at the end isolates the effect of the
  // error.
  const std::uint64_t before = registry_.snapshotOverflowHandler().errorSnapshotsThisMinute();
  simpleError(*ctx, "Soft", 0, false);
  EXPECT_EQ(SnapshotKind::BT_SNAPSHOT_ORIGINATING, ctx->snapshotKind());
  EXPECT_EQ(SnapshotTrigger::ERROR_SAMPLING, ctx->snapshotTrigger());
  EXPECT_EQ(before, registry_.snapshotOverflowHandler().errorSnapshotsThisMinute());
}

TEST_F(ContextErrorsTest, KeyPrefixedStackTraceNeedsTheControllersSupport) {
  // The text is compared literally, including the two spaces after the prefix.
  const std::string dropped =
      "Dropping stack trace for error pfx  with message boom because the controller does not support stack trace ADDs";
  auto ctx = context();
  ctx->reportError("pfx", "E", "sum", "boom", "", "", frames(), 0, true, false);
  ctx->reportError("", "ByName", "", "boom", "", "", frames(), 0, true, false);
  // Both errors had frames, yet one line is logged: the error identified by its name keeps its
  // trace without the controller's support.
  EXPECT_EQ(1u, logger_.count(dropped));
  ASSERT_EQ(2u, ctx->errorCount());
  EXPECT_TRUE(ctx->errors().front().hasStackTrace());  // not key-prefixed: kept
  // One step past the newest is the older, key-prefixed error, which was recorded without its
  // trace.
  EXPECT_FALSE(std::next(ctx->errors().begin())->hasStackTrace());

  supportStackTraceAdds();
  // The same call on the same context now keeps its frames, so support is checked at each report.
  // The earlier error is not repaired.
  ctx->reportError("pfx", "E", "sum", "boom", "", "", frames(), 0, true, false);
  EXPECT_TRUE(ctx->errors().front().hasStackTrace());
  EXPECT_EQ(1u, logger_.count(dropped));
}

// HTTP errors and counted errors are separate tallies over the same records, and an error can be
// in one, both or neither.
TEST_F(ContextErrorsTest, CountsByCodeAndKind) {
  auto ctx = context();
  // 150, 404 and 500 are HTTP errors; 0, 200 to 399 and negative codes not.
  const std::int32_t codes[] = {0, 150, 200, 302, 399, 404, 500, -1};
  for (std::int32_t code : codes) simpleError(*ctx, "E" + std::to_string(code), code);
  // Not counted as an error, yet an HTTP error and a diagnostic.
  simpleError(*ctx, "Soft", 503, false);
  // Three occurrences of one error with one detail.
  for (int i = 0; i < 3; ++i) ctx->reportError("", "Same", "", "same", "dn", "dt", {}, 0, true, true);

  BusinessTransactionContext::ErrorDiagnostics out;
  ctx->filterErrorDiagnostics(out);
  // The four are 150, 404 and 500 from the list, plus the 503 of "Soft".
  EXPECT_EQ(4, out.httpErrors);
  // Eight codes give eight counted errors and "Same" adds three. "Soft" is left out because it was
  // reported as not counting.
  EXPECT_EQ(8 + 3, out.errors);
  EXPECT_FALSE(out.partialErrorInfo || out.controllerLimitReached || out.hasRegisteredError);
  // Eight errors from the codes, "Soft" and "Same" make ten. Entries are per diagnostic, so the
  // three occurrences of "Same" share one.
  ASSERT_EQ(10u, out.details.size());

  DiagnosticRegistry& registry = state_->diagnosticRegistry();
  // Registering a known name again returns the existing item. That matters because the details are
  // keyed by the item's address.
  const DiagnosticData& soft = registry.registerErrorByName("Soft", "Soft");
  ASSERT_EQ(1u, out.details.count(&soft));
  EXPECT_EQ(1, out.details.at(&soft).count);
  const DiagnosticData& same = registry.registerErrorByName("Same", "Same");
  ASSERT_EQ(1u, out.details.count(&same));
  EXPECT_EQ(3, out.details.at(&same).count);
  // Equal details are stored once, while the count above still shows all three occurrences.
  ASSERT_EQ(1u, out.details.at(&same).details.size());
  // The parts are ordered as detail name, message and detail text, which is not the order of the
  // reportError arguments.
  EXPECT_EQ((ErrorDetailList::Detail{"dn", "same", "dt"}), out.details.at(&same).details[0]);
}

// Each row puts one diagnostic into a state and then reports an error that resolves to it. Being
// used and being counted are separate results: the controller-limited row is used, yet adds 0 to
// the errors and raises the flags instead.
TEST_F(ContextErrorsTest, DiagnosticStatesDecideWhatIsUsed) {
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*prepare)(DiagnosticData&);
    bool noRegistrations;  // the agent's error registration limit is 0
    bool used;
    std::int64_t errors;
    bool partialErrorInfo;
    bool controllerLimitReached;
    bool registered;
    const char* line;  // the DEBUG line's end, or null
  } cases[] = {
      {"unregistered", [](DiagnosticData&) {}, false, true, 1, false, false, false, nullptr},
      {"registered", [](DiagnosticData& d) { answer(d, 5); }, false, true, 1, false, false, true, nullptr},
      {"excluded", [](DiagnosticData& d) { d.setExcluded(); }, false, false, 0, false, false, false, nullptr},
      {"blacklisted", [](DiagnosticData& d) { answer(d, -1); }, false, false, 0, false, false, false,
       "because it is blacklisted."},
      {"controller limited", [](DiagnosticData& d) { answer(d, kControllerLimitedId); }, false, true, 0, true, true,
       true, "flags because of controller-limited ADD of type ERROR with key"},
      {"blacklist limited", [](DiagnosticData& d) { d.markBlacklistLimited(); }, false, false, 0, false, false, false,
       "because it is blacklist limited."},
      {"agent limited", [](DiagnosticData&) {}, true, false, 0, true, false, false,
       "because its type's ADD registration limit has been hit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows without a line check that "Excluding" is absent, so lines from earlier rows have to
    // go first.
    logger_.clear();
    // A name per row gives each its own diagnostic, so a state set in one row cannot reach the
    // next.
    const std::string name = std::string("Error ") + c.what;
    // The property outlives the round, so it is written each time and no row depends on the one
    // before it.
    state_->agentState().nodePropertiesManager().updateProperty("max-error-add-registration-limit",
                                                                c.noRegistrations ? "0" : "500");
    // Registered ahead of the report so that its state can be changed first. The report then finds
    // this same item by name.
    DiagnosticData& item = state_->diagnosticRegistry().registerErrorByName(name, name);
    c.prepare(item);
    auto ctx = context();
    simpleError(*ctx, name);
    BusinessTransactionContext::ErrorDiagnostics out;
    ctx->filterErrorDiagnostics(out);
    EXPECT_EQ(c.used, out.details.count(&item) == 1);
    EXPECT_EQ(c.errors, out.errors);
    EXPECT_EQ(c.partialErrorInfo, out.partialErrorInfo);
    EXPECT_EQ(c.controllerLimitReached, out.controllerLimitReached);
    EXPECT_EQ(c.registered, out.hasRegisteredError);
    if (c.line) {
      EXPECT_TRUE(logger_.contains(c.line));
    } else {
      // This also covers the "excluded" row, whose error is left out without a log line.
      EXPECT_FALSE(logger_.contains("Excluding"));
    }
  }
}

TEST_F(ContextErrorsTest, ErrorWithAnExcludedTraceIsLeftOutWithItsTrace) {
  auto ctx = context();
  ctx->reportError("", "Traced", "", "boom", "", "", frames(), 0, true, false);
  BusinessTransactionContext::ErrorDiagnostics first;
  ctx->filterErrorDiagnostics(first);
  // One entry is the error and the other is its stack trace, which is a diagnostic of its own.
  ASSERT_EQ(2u, first.details.size());
  EXPECT_EQ(1, first.errors);  // the trace itself counts nothing
  EXPECT_FALSE(first.hasRegisteredError);
  DiagnosticData* trace = nullptr;
  for (const auto& entry : first.details) {
    // The map holds pointers to const items, but the test has to change the state of the trace,
    // hence the cast.
    if (entry.first->type() == kDiagnosticTypeStackTrace) trace = const_cast<DiagnosticData*>(entry.first);
  }
  ASSERT_NE(nullptr, trace);
  trace->markBlacklistLimited();

  // A second pass over the same records gives a new answer, so filtering does not use the records
  // up and reads the diagnostic states as they are at the time.
  BusinessTransactionContext::ErrorDiagnostics second;
  ctx->filterErrorDiagnostics(second);
  // The error's own diagnostic was not touched; it goes because its trace can no longer be used.
  EXPECT_TRUE(second.details.empty());
  EXPECT_EQ(0, second.errors);
  EXPECT_TRUE(logger_.contains("Excluding stack trace error Traced because its trace is blacklist limited."));
  EXPECT_TRUE(logger_.contains("Excluding diagnostic with type STACK_TRACE and key"));
}

}  // namespace
}  // namespace agent
}  // namespace zent
