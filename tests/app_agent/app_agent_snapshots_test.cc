/*
 * Drives the agent's snapshot operations through transaction handles and checks both the captured
 * log and the protobuf segment data that results. A typical test starts a transaction, marks it as
 * needing a snapshot, adds data or frames and then stops it. The stop queues the snapshot, and the
 * fixture drains the queue to read it. The mark has to come before the data, because data added to
 * an unmarked transaction is refused with a log line. The captured log is shared by all
 * operations, so tests clear it before the calls whose messages they check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/snapshots/call_graph_element.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/app_agent_operations_fixture.h"
#include "support/registered_transactions.h"

namespace zent {
namespace agent {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using NameValuePairs = google::protobuf::RepeatedPtrField<zentrovalis::pb::Common::NameValuePair>;

// Keeps the field's order and its duplicates, so comparing the result with a literal list also
// catches an extra, repeated or reordered entry.
Pairs pairs(const NameValuePairs& field) {
  Pairs out;
  for (const auto& pair : field) out.emplace_back(pair.name(), pair.value());
  return out;
}

// Host call-graph data with this many children under its root.
std::unique_ptr<CallGraphData> hostGraph(int children) {
  auto data = std::make_unique<CallGraphData>();
  auto* root = data->mutable_cgwrapper()->mutable_callgraph()->mutable_root();
  root->set_name("root");
  // Each child adds its own class name to the message, so graphs with different child counts
  // serialise to different sizes. The replacement test tells its two graphs apart that way.
  for (int i = 0; i < children; ++i) root->add_children()->set_classname("Class" + std::to_string(i));
  return data;
}

// Transactions of "/orders", registered as 21, so that their snapshots are
// handed to the snapshot manager when they stop.
class AppAgentSnapshotsTest : public testing::AppAgentOperationsTest {
 protected:
  // One transaction runs to its end before the id is registered, so every transaction a test
  // starts itself begins after the registration.
  AppAgentSnapshotsTest() {
    agent_->stopBusinessTransaction(start());
    testing::registerTransactions(*agent_->appAgentState(), kWebEntry, kTierId, {{"/orders", 21}});
  }

  // The snapshots handed over since the last call.
  std::vector<RequestSegmentData> handedOver() {
    google::protobuf::RepeatedPtrField<RequestSegmentData> rsds;
    // The queue is emptied by the move, which is why a second call returns only what was queued in
    // between.
    agent_->appAgentState()->snapshotManager().moveQueuedSnapshots(rsds);
    return {rsds.begin(), rsds.end()};
  }

  // The one snapshot of a transaction stopped now.
  RequestSegmentData stopAndTake(TransactionHandle handle) {
    // Snapshots left in the queue by an earlier stop would be counted here too, so a test that
    // stops several transactions has to drain after each.
    agent_->stopBusinessTransaction(handle);
    auto rsds = handedOver();
    EXPECT_EQ(rsds.size(), 1u);
    // The size check above does not end the function, so an empty queue needs this fallback. The
    // caller then compares against an empty message instead of indexing past the end.
    return rsds.empty() ? RequestSegmentData() : rsds[0];
  }

  // The lookup gives null for a handle the agent no longer holds, so only dereference the result
  // while the transaction is running.
  std::shared_ptr<BusinessTransactionContext> contextOf(TransactionHandle handle) {
    return agent_->lookupTransaction(handle, "test");
  }
};

TEST_F(AppAgentSnapshotsTest, SnapshotFlagIsForcedOnceAndAskedDownstream) {
  const TransactionHandle handle = start();
  log().clear();
  EXPECT_FALSE(agent_->needSnapshot(handle));
  // The answer is written as a digit: 0 before the mark and 1 after it.
  EXPECT_TRUE(
      log().has(kChannelAgent, LogLevel::TRACE, "isSnapshotRequired called for " + hexId(handle) + " result: 0"));

  agent_->setSnapshotRequired(handle);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "Marking transaction " + hexId(handle) + " to require a snapshot"));
  EXPECT_TRUE(agent_->needSnapshot(handle));
  EXPECT_TRUE(
      log().has(kChannelAgent, LogLevel::TRACE, "isSnapshotRequired called for " + hexId(handle) + " result: 1"));
  // The mark also goes into the correlation header, which carries the request for a snapshot to
  // the next tier.
  EXPECT_EQ(contextOf(handle)->correlationHeader().getValue("snapenable"), "true");
  // The mark is repeated both before and after the pair is added. If a repeat started a new
  // record, "kept" would be missing from the snapshot below.
  agent_->setSnapshotRequired(handle);  // the same record stays
  agent_->addDataToTransactionSnapshot(handle, 1, "kept", "1");
  agent_->setSnapshotRequired(handle);
  EXPECT_EQ(pairs(stopAndTake(handle).businessdata()), (Pairs{{"kept", "1"}}));

  // With TRACE off the answer is the same and nothing is written.
  const TransactionHandle quiet = start();
  // The level is raised only after the transaction has started, and the log is cleared next, so
  // any line found below could come only from needSnapshot.
  log().setMinLevel(LogLevel::DEBUG);
  log().clear();
  EXPECT_FALSE(agent_->needSnapshot(quiet));
  EXPECT_TRUE(log().lines().empty());
  agent_->setSnapshotRequired(quiet);
  EXPECT_TRUE(agent_->needSnapshot(quiet));
}

// Follows the ownership of the graph: an accepted call takes it out of the caller's pointer, and a
// refused call leaves the pointer alone.
TEST_F(AppAgentSnapshotsTest, CallGraphDataIsReplacedOrLeftWithTheCaller) {
  const TransactionHandle handle = start();
  agent_->setSnapshotRequired(handle);
  auto first = hostGraph(1);
  auto second = hostGraph(40);
  // The size has to be read now, because the pointer is null once the agent has accepted the
  // graph.
  const std::size_t secondSize = second->ByteSizeLong();
  // With equal sizes, the length check at the end could not tell which of the two graphs was kept.
  ASSERT_NE(first->ByteSizeLong(), secondSize);

  log().clear();
  agent_->addCallGraphDataToTransactionSnapshot(handle, first);
  EXPECT_EQ(first, nullptr);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "Adding call graph data to transaction " + hexId(handle)));
  agent_->addCallGraphDataToTransactionSnapshot(handle, second);
  EXPECT_EQ(second, nullptr);

  const RequestSegmentData snapshot = stopAndTake(handle);
  ASSERT_TRUE(snapshot.has_snapshotdata());
  EXPECT_TRUE(snapshot.hasdeepdivedata());
  // The length equals that of the 40-child graph alone, so the first graph was neither kept nor
  // merged into it.
  EXPECT_EQ(static_cast<std::size_t>(snapshot.snapshotdata().originallength()), secondSize) << "only the second";

  // Refused handles leave the data where it was.
  auto kept = hostGraph(2);
  // Comparing addresses shows that the caller still has the very same object, not a copy handed
  // back.
  const CallGraphData* address = kept.get();
  agent_->addCallGraphDataToTransactionSnapshot(nullptr, kept);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Passing null transaction context to addCallGraphDataToTransactionSnapshot"));
  agent_->addCallGraphDataToTransactionSnapshot(handle, kept);  // stopped
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Passing invalid transaction context " + hexId(handle) +
                            " to addCallGraphDataToTransactionSnapshot"));
  EXPECT_EQ(kept.get(), address);
}

TEST_F(AppAgentSnapshotsTest, DataKindsAreFiledOnlyWhileASnapshotIsCollected) {
  const TransactionHandle without = start();
  log().clear();
  // Kind 7 is included on purpose. Without a snapshot the call is refused before the kind is
  // examined, so even 7 produces no "Unknown type" line.
  for (std::int32_t kind = 1; kind <= 7; ++kind) agent_->addDataToTransactionSnapshot(without, kind, "n", "v");
  EXPECT_TRUE(log().contains("Trying to add data (4, n) when snapshot is not needed in business transaction"));
  EXPECT_FALSE(log().contains("Unknown type"));
  agent_->addHttpDataToTransactionSnapshot(without, [](const char*, const char*) {
    return std::unordered_map<std::string, std::string>();
  });
  // Two lines are expected from the one call: the announcement is logged first, and the refusal
  // follows.
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "Adding httpdata to transaction " + hexId(without)));
  EXPECT_TRUE(log().contains("Trying to add http data when snapshot is not needed in business transaction"));
  agent_->stopBusinessTransaction(without);
  // Stopping an unmarked transaction queues nothing, even after data was offered to it.
  EXPECT_TRUE(handedOver().empty());

  const TransactionHandle handle = start();
  agent_->setSnapshotRequired(handle);
  for (std::int32_t kind = 1; kind <= 6; ++kind) {
    // Key and value both carry the kind's number, so a pair filed in the wrong field shows which
    // kind it came from.
    agent_->addDataToTransactionSnapshot(handle, kind, "k" + std::to_string(kind), "v" + std::to_string(kind));
  }
  log().clear();
  agent_->addDataToTransactionSnapshot(handle, 7, "x", "y");
  // Now that a snapshot is being collected, the call gets as far as the kind and 7 is rejected.
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Unknown type 7"));

  const RequestSegmentData s = stopAndTake(handle);
  EXPECT_EQ(pairs(s.businessdata()), (Pairs{{"k1", "v1"}}));
  EXPECT_EQ(pairs(s.cookies()), (Pairs{{"k2", "v2"}}));
  EXPECT_EQ(pairs(s.httpheaders()), (Pairs{{"k4", "v4"}}));
  EXPECT_EQ(pairs(s.sessionkeys()), (Pairs{{"k5", "v5"}}));
  EXPECT_EQ(pairs(s.responseheaders()), (Pairs{{"k6", "v6"}}));
  // Kinds 4 and 5 are filed twice, in their own field and again here under a prefix, while kind 6
  // is not. The order is that of the calls: 3, 4, 5.
  EXPECT_EQ(pairs(s.httpparameters()), (Pairs{{"k3", "v3"}, {"Header-k4", "v4"}, {"SessionKey-k5", "v5"}}));
}

TEST_F(AppAgentSnapshotsTest, HttpParametersOnlyWhenGiven) {
  // An empty method and a code of -1 each mean "not given". Zero counts as a given code, so the
  // last row expects "0" to be recorded.
  const struct {
    const char* method;
    std::int32_t code;
    Pairs expected;
  } cases[] = {
      {"", -1, {}},
      {"GET", 200, {{"HTTP-request-method", "GET"}, {"HTTP-response-code", "200"}}},
      {"POST", -1, {{"HTTP-request-method", "POST"}}},
      {"", 0, {{"HTTP-response-code", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + std::to_string(c.code));
    const TransactionHandle handle = start();
    agent_->setSnapshotRequired(handle);
    agent_->setHttpParamsInTransactionSnapshot(handle, "/orders/1", c.method, c.code);
    // The URL is passed in every row and yet the first row expects an empty list, so the URL is
    // not stored among these parameters.
    EXPECT_EQ(pairs(stopAndTake(handle).httpparameters()), c.expected);
  }
}

TEST_F(AppAgentSnapshotsTest, RefusedHandlesWarnAndChangeNothing) {
  const TransactionHandle stopped = start();
  agent_->stopBusinessTransaction(stopped);
  const std::string invalid = "Passing invalid transaction context " + hexId(stopped) + " to ";
  const RequestDataAccessor noRequest = [](const char*, const char*) {
    return std::unordered_map<std::string, std::string>();
  };
  // The operation name serves as the trace label and as the ending of both warnings, so it must
  // match the agent's text exactly.
  const struct {
    const char* operation;
    std::function<void(TransactionHandle)> call;
  } cases[] = {
      {"needSnapshot", [&](TransactionHandle h) { EXPECT_FALSE(agent_->needSnapshot(h)); }},
      {"setSnapshotRequired", [&](TransactionHandle h) { agent_->setSnapshotRequired(h); }},
      {"addHttpDataToTransactionSnapshot",
       [&](TransactionHandle h) { agent_->addHttpDataToTransactionSnapshot(h, noRequest); }},
      {"addDataToTransactionSnapshot", [&](TransactionHandle h) { agent_->addDataToTransactionSnapshot(h, 1, "n", "v"); }},
      {"setUrlInTransactionSnapshot", [&](TransactionHandle h) { agent_->setUrlInTransactionSnapshot(h, "/u"); }},
      {"setHttpParamsInTransactionSnapshot",
       [&](TransactionHandle h) { agent_->setHttpParamsInTransactionSnapshot(h, "/u", "GET", 200); }},
      {"beginFrameInBusinessTransaction",
       [&](TransactionHandle h) {
         EXPECT_EQ(agent_->beginFrameInBusinessTransaction(h, 0, "C", "m", "f.js", 1), nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    log().clear();
    c.call(nullptr);
    c.call(stopped);
    EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                          std::string("Passing null transaction context to ") + c.operation));
    EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, invalid + c.operation));
    // One line for null and one for the stopped handle. Because the log is cleared for each row,
    // this also rules out any further message.
    EXPECT_EQ(log().lines().size(), 2u);
  }
  EXPECT_TRUE(handedOver().empty());
}

TEST_F(AppAgentSnapshotsTest, FramesBuiltThroughTheAgent) {
  const TransactionHandle plain = start();
  EXPECT_EQ(agent_->beginFrameInBusinessTransaction(plain, 0, "C", "m", "f.js", 1), nullptr)
      << "no frames without a snapshot";

  const TransactionHandle handle = start();
  agent_->setSnapshotRequired(handle);
  // A frame may lack a class and a file; null is accepted for both.
  CallGraphElement* root = agent_->beginFrameInBusinessTransaction(handle, 0, nullptr, "run", nullptr, 1);
  ASSERT_NE(root, nullptr);
  const ExitCallHandle call = agent_->createAsyncInProcessExitCall(handle, "key");
  ASSERT_NE(call, nullptr);
  CallGraphElement* child = agent_->beginFrameInBusinessTransaction(handle, 0, "Shop", "order", "shop.js", 7);
  ASSERT_NE(child, nullptr);
  // The child is the innermost open frame here, so the exit call is attached while both frames are
  // still open.
  EXPECT_TRUE(agent_->addExitCallToTopFrame(handle, call));

  log().clear();
  EXPECT_FALSE(agent_->endFrameInBusinessTransaction(nullptr, 1));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing null frame to endFrameInBusinessTransaction"));
  EXPECT_TRUE(agent_->endFrameInBusinessTransaction(child, -1));  // measured
  // An ended frame stays readable as long as its transaction runs.
  EXPECT_EQ(child->parent(), root);
  // A stored -1 would fail here, so the argument was replaced by a measured time.
  EXPECT_GE(child->timeTaken(), 0);
  EXPECT_FALSE(agent_->endFrameInBusinessTransaction(child, 1)) << "no longer open";
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Passing invalid frame " + hexId(child) + " to endFrameInBusinessTransaction"));
  EXPECT_TRUE(agent_->endFrameInBusinessTransaction(root, 5));
  agent_->startExitCall(call);
  agent_->stopExitCall(call);

  const RequestSegmentData s = stopAndTake(handle);
  // No host graph was supplied, so the frames alone account for the deep-dive data.
  EXPECT_TRUE(s.hasdeepdivedata());
  // The transaction is gone, and with it its frames.
  EXPECT_FALSE(agent_->endFrameInBusinessTransaction(root, 5));
}

TEST_F(AppAgentSnapshotsTest, ExitCallsOnFramesAreLookedUp) {
  const TransactionHandle handle = start();
  const TransactionHandle other = start();
  // Both exit calls are created before the snapshot is marked, and such a call can still be
  // attached to a frame later.
  const ExitCallHandle call = agent_->createAsyncInProcessExitCall(handle, "key");
  const ExitCallHandle foreign = agent_->createAsyncInProcessExitCall(other, "key");
  agent_->setSnapshotRequired(handle);
  ASSERT_NE(agent_->beginFrameInBusinessTransaction(handle, 0, "C", "m", "f.js", 1), nullptr);

  log().clear();
  EXPECT_FALSE(agent_->addExitCallToTopFrame(nullptr, call));
  // A null transaction is reported under findTransaction, whereas the stale one further down is
  // reported under addExitCallToTopFrame.
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing null transaction context to findTransaction"));
  EXPECT_FALSE(agent_->addExitCallToTopFrame(handle, nullptr));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing null exit call to addExitCallToTopFrame"));
  log().clear();
  EXPECT_FALSE(agent_->addExitCallToTopFrame(handle, foreign));  // the context refuses another's call
  EXPECT_TRUE(log().contains("Passing invalid exit call "));
  EXPECT_TRUE(log().contains(" to addExitCallToTopFrame"));
  // Dropping the transaction also ends its exit call, so from here both "other" and "foreign" are
  // stale.
  agent_->dropBusinessTransaction(other);
  log().clear();
  EXPECT_FALSE(agent_->addExitCallToTopFrame(other, call));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Passing invalid transaction context " + hexId(other) + " to addExitCallToTopFrame"));
  EXPECT_FALSE(agent_->addExitCallToTopFrame(handle, foreign));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Passing invalid exit call " + hexId(foreign) + " to addExitCallToTopFrame"));
  // The call is accepted after all the refusals, so none of them spoiled the call or the open
  // frame.
  EXPECT_TRUE(agent_->addExitCallToTopFrame(handle, call, 3));

  // A call element of a host-built graph.
  agent_->setExitCallTimeTaken(call, 42);
  CallElement element;
  log().clear();
  agent_->addExitCallToCallElement(nullptr, &element);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "addExitCallToCallElement called on a null exit call"));
  agent_->addExitCallToCallElement(call, nullptr);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing null frame to addExitCallToCallElement"));
  agent_->addExitCallToCallElement(foreign, &element);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Passing invalid exit call " + hexId(foreign) + " to addExitCallToCallElement"));
  // Field presence is checked, not the value, because an unset number would read as zero either
  // way.
  EXPECT_FALSE(element.has_timespentinmillisec());
  agent_->addExitCallToCallElement(call, &element);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::TRACE,
                        "Adding call element " + hexId(&element) + " to exit call " + hexId(call)));
  // The time set on the exit call before the attachment is copied into the element.
  EXPECT_EQ(element.timespentinmillisec(), 42);
}

}  // namespace
}  // namespace agent
}  // namespace zent
