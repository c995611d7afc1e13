// Snapshot data on a transaction context over the real filters, snapshot
// manager, call graph and correlation header: the data kinds, HTTP data by
// the transaction's data gatherers, URL and HTTP parameters, the call graph,
// the completed record and its hand-over at the stop.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/guid.h"
#include "agent/log.h"
#include "agent/node_properties_manager.h"
#include "agent/process_info.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/snapshots/call_graph_element.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "support/context_test_fixture.h"

namespace zent {
namespace agent {
namespace {

using NameValuePairs = google::protobuf::RepeatedPtrField<zentrovalis::pb::Common::NameValuePair>;

// Turns a protobuf field into a plain vector that can be compared with a literal. Order and
// repeated names are kept, so a comparison also catches an entry that was added twice or in the
// wrong place.
std::vector<std::pair<std::string, std::string>> pairs(const NameValuePairs& field) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const auto& pair : field) result.emplace_back(pair.name(), pair.value());
  return result;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Most tests bind a context to a transaction, create a snapshot, feed it data and then inspect it
// in one of two places. Before the stop the record is read on the context; after it, the finished
// record is taken from the snapshot manager's queue.
class ContextSnapshotTest : public testing::ContextTest {
 protected:
  // The snapshots the stops handed to the snapshot manager.
  std::vector<RequestSegmentData> handedOver() {
    google::protobuf::RepeatedPtrField<RequestSegmentData> rsds;
    state_->snapshotManager().moveQueuedSnapshots(rsds);
    return {rsds.begin(), rsds.end()};
  }

  // An accessor over fixed values by kind, then name.
  static RequestDataAccessor accessor(std::map<std::string, std::unordered_map<std::string, std::string>> values) {
    // The values are captured by copy, so the accessor stays usable after the argument is gone.
    // The requested name is ignored: the caller gets all values of the kind and has to look up its
    // own, and an unknown kind gives an empty map.
    return [values](const char* kind, const char*) {
      const auto found = values.find(kind);
      return found == values.end() ? std::unordered_map<std::string, std::string>() : found->second;
    };
  }
};

// Each type gets one plain name and one that the filters mask, which shows for every destination
// both that the data arrives and that it went through a filter.
TEST_F(ContextSnapshotTest, DataKindsGoToTheirFieldsFiltered) {
  ASSERT_TRUE(state_->filters().reset(R"({"dataFilters":[
      {"appliesTo":"user-data","matchPattern":"secret"},{"appliesTo":"http-cookies","matchPattern":"secret"},
      {"appliesTo":"http-params","matchPattern":"secret"},{"appliesTo":"http-headers","matchPattern":"secret"},
      {"appliesTo":"http-session-key","matchPattern":"secret"}]})"));
  auto ctx = context();
  // Before a snapshot exists the data is refused, not held back: "H" is in none of the lists
  // compared below.
  ctx->addData(4, "H", "v");
  EXPECT_TRUE(logger_.contains("Trying to add data (4, H) when snapshot is not needed in business transaction 0x"));
  ctx->createSnapshot();
  for (std::int32_t type = 1; type <= 6; ++type) {
    ctx->addData(type, "k" + std::to_string(type), "v");
    ctx->addData(type, "secret" + std::to_string(type), "v");
  }
  // Clears the earlier lines so that the warning found next belongs to type 7, the first value
  // past the known range.
  logger_.clear();
  ctx->addData(7, "x", "v");
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN, "Unknown type 7"));

  const RequestSegmentData& s = *ctx->snapshotRecord();
  EXPECT_EQ((Pairs{{"k1", "v"}, {"secret1", "****"}}), pairs(s.businessdata()));
  EXPECT_EQ((Pairs{{"k2", "v"}, {"secret2", "****"}}), pairs(s.cookies()));
  EXPECT_EQ((Pairs{{"k4", "v"}, {"secret4", "****"}}), pairs(s.httpheaders()));
  EXPECT_EQ((Pairs{{"k5", "v"}, {"secret5", "****"}}), pairs(s.sessionkeys()));
  EXPECT_EQ((Pairs{{"k6", "v"}, {"secret6", "****"}}), pairs(s.responseheaders()));
  // This list receives more than type 3: request headers and session keys are repeated here with a
  // prefix, so "k4" also appears as "Header-k4". The masked value is repeated too, never the raw
  // one. Types 1, 2 and 6 are not copied.
  EXPECT_EQ((Pairs{{"k3", "v"},
                   {"secret3", "****"},
                   {"Header-k4", "v"},
                   {"Header-secret4", "****"},
                   {"SessionKey-k5", "v"},
                   {"SessionKey-secret5", "****"}}),
            pairs(s.httpparameters()));
}

// Gatherer 1 asks for the URL and "q" as well but is meant for analytics alone. If it were not
// skipped, "q" would be listed twice.
TEST_F(ContextSnapshotTest, HttpDataFollowsTheApmGatherersAndTheirUrlWins) {
  ASSERT_TRUE(state_->filters().reset(R"({"urlFilters":[{"segment":"2","matchPattern":"^[0-9]+$"}]})"));
  HttpDataGathererConfig analyticsOnly;
  analyticsOnly.gatherUrl = true;
  analyticsOnly.parameterNames = {"q"};
  analyticsOnly.enabledForAnalytics = true;
  HttpDataGathererConfig apm;
  apm.gatherUrl = true;
  apm.enabledForApm = true;
  // The accessor has no value for "missing", and a name without a value adds no entry.
  apm.parameterNames = {"q", "missing"};
  apm.cookieNames = {"c"};
  // "Empty" is present in the request with an empty value, which is left out just like an absent
  // one.
  apm.headerNames = {"Empty", "Accept"};
  registry_.gatherers[1] = analyticsOnly;
  registry_.gatherers[2] = apm;
  auto bt = transaction(55);
  // Id 3 has no gatherer behind it and must be passed over without stopping the work for the ids
  // after it.
  bt->setDataGathererIds({3, 1, 2});
  auto ctx = started(bt);
  ctx->createSnapshot();
  const auto request = accessor({{"REQUEST", {{"url", "/users/1234"}}},
                                 {"PARAMETER", {{"q", "shoes"}}},
                                 {"COOKIE", {{"c", "1"}}},
                                 {"HEADER", {{"Empty", ""}, {"Accept", "*/*"}}}});
  ctx->addHttpData(request);
  // Comes after the gathered URL and must not replace it, while its method and code are still
  // added.
  ctx->setHttpParams("/other", "GET", 0);
  ctx->stop();

  const auto rsds = handedOver();
  ASSERT_EQ(1u, rsds.size());
  const RequestSegmentData& s = rsds[0];
  EXPECT_EQ(state_->dataFilters().filterUrl("/users/1234"), s.url());
  // Shows that segment 2 was really masked, which the comparison with the filter's own result does
  // not say.
  EXPECT_NE(std::string::npos, s.url().find("****"));
  EXPECT_EQ((Pairs{{"c", "1"}}), pairs(s.cookies()));
  EXPECT_EQ((Pairs{{"Accept", "*/*"}}), pairs(s.httpheaders()));
  // Once per APM gatherer, then the method and the code 0 (only -1 is none).
  EXPECT_EQ((Pairs{{"q", "shoes"}, {"Header-Accept", "*/*"}, {"HTTP-request-method", "GET"},
                   {"HTTP-response-code", "0"}}),
            pairs(s.httpparameters()));
}

// The accessor runs JavaScript, which can deliver a configuration answer
// (new data gatherers, new gatherer ids of the transaction): the gathering
// that started keeps what it started with.
TEST_F(ContextSnapshotTest, NewGatherersFromInsideTheAccessorLeaveTheGatheringItsOwn) {
  HttpDataGathererConfig first;
  first.enabledForApm = true;
  first.gatherUrl = true;
  first.parameterNames = {"p1", "p2"};
  first.cookieNames = {"c1"};
  first.headerNames = {"h1"};
  HttpDataGathererConfig second;
  second.enabledForApm = true;
  second.parameterNames = {"p3"};
  HttpDataGathererConfig replacement;
  replacement.enabledForApm = true;
  replacement.parameterNames = {"other"};
  registry_.gatherers[1] = first;
  registry_.gatherers[2] = second;
  auto bt = transaction(55);
  bt->setDataGathererIds({1, 2});
  auto ctx = started(bt);
  ctx->createSnapshot();
  // Counts the reads, so that the id list can be made longer on each one.
  int reads = 0;
  const RequestDataAccessor updating = [&](const char*, const char* name) {
    ++reads;
    // Destroys the configurations in the registry, including the one whose names are being read at
    // this moment.
    registry_.gatherers.clear();
    registry_.gatherers[1] = replacement;
    // The growing length makes the vector give up its old storage, so a gathering that still used
    // that storage would be exposed.
    std::vector<std::int64_t> ids(16 * reads, 1);  // a longer list each time
    bt->setDataGathererIds(ids);
    return std::unordered_map<std::string, std::string>{{name, std::string("v-") + name}};
  };
  ctx->addHttpData(updating);
  const RequestSegmentData& s = *ctx->snapshotRecord();
  EXPECT_EQ("v-url", s.url());
  EXPECT_EQ((Pairs{{"c1", "v-c1"}}), pairs(s.cookies()));
  EXPECT_EQ((Pairs{{"h1", "v-h1"}}), pairs(s.httpheaders()));
  // The names come from the two first configurations in gatherer order, with the header of the
  // first before the parameter of the second. "other" from the replacement is not read.
  EXPECT_EQ((Pairs{{"p1", "v-p1"}, {"p2", "v-p2"}, {"Header-h1", "v-h1"}, {"p3", "v-p3"}}), pairs(s.httpparameters()));
}

// The accessor may stop the transaction, which hands its snapshot over (here
// on to be sent and freed): what the gathering reads goes nowhere then.
TEST_F(ContextSnapshotTest, AStopFromInsideTheAccessorEndsTheGathering) {
  HttpDataGathererConfig apm;
  apm.enabledForApm = true;
  apm.parameterNames = {"p1", "p2"};
  apm.headerNames = {"h1"};
  registry_.gatherers[2] = apm;
  auto bt = transaction(55);
  bt->setDataGathererIds({2});
  auto ctx = started(bt);
  ctx->createSnapshot();
  std::vector<RequestSegmentData> sent;
  // Limits the stop to the first read; any further read would simply return a value.
  bool stopped = false;
  const RequestDataAccessor stopping = [&](const char*, const char* name) {
    if (!stopped) {
      stopped = true;
      ctx->stop();
      // Taking the record out of the queue at once means the snapshot manager no longer holds it
      // when the accessor returns.
      sent = handedOver();
    }
    return std::unordered_map<std::string, std::string>{{name, std::string("v-") + name}};
  };
  ctx->addHttpData(stopping);
  ASSERT_EQ(1u, sent.size());
  // The stop came during the first read, before its value could be stored, so the record left
  // without any parameters.
  EXPECT_TRUE(pairs(sent[0].httpparameters()).empty());
  // With no record left on the context, the value returned by the accessor has nowhere to go.
  EXPECT_EQ(nullptr, ctx->snapshotRecord());
}

// Both setters ask the transaction's gatherers whether URLs are wanted. An APM gatherer alone is
// not enough: its gatherUrl must be on as well.
TEST_F(ContextSnapshotTest, SnapshotUrlNeedsAGathererOfUrls) {
  HttpDataGathererConfig apm;
  apm.enabledForApm = true;
  registry_.gatherers[2] = apm;
  auto bt = transaction(55);
  bt->setDataGathererIds({2});
  auto ctx = started(bt);
  ctx->createSnapshot();
  // The empty method and the code -1 both mean that there is nothing to record, which is why the
  // parameters are still empty at the end.
  ctx->setHttpParams("/ignored", "", -1);
  EXPECT_FALSE(logger_.contains("Setting snapshot URL"));
  // Changed in the registry after the context was started. The next call sees it, so the setting
  // is read when a URL is set.
  registry_.gatherers[2].gatherUrl = true;
  ctx->setSnapshotUrl("/kept");
  EXPECT_TRUE(logger_.contains("Setting snapshot URL to /kept for transaction 0x"));
  ctx->stop();
  const auto rsds = handedOver();
  ASSERT_EQ(1u, rsds.size());
  EXPECT_EQ("/kept", rsds[0].url());
  EXPECT_TRUE(rsds[0].httpparameters().empty());
}

// Some triggers set a field to an empty text and others leave it unset, so presence and value are
// checked separately. DIAGNOSTIC_SESSION, for example, has a summary that is present but empty.
TEST_F(ContextSnapshotTest, LabelsPerTrigger) {
  const struct {
    SnapshotTrigger trigger;
    const char* summary;  // null: not set
    const char* policy;   // null: not set
    bool offset;
  } cases[] = {
      {SnapshotTrigger::NONE, nullptr, nullptr, false},
      {SnapshotTrigger::DIAGNOSTIC_SESSION, "", "DIAGNOSTIC_SESSION", false},
      // Without a policy both intervals read 0.
      {SnapshotTrigger::TIME_SAMPLING, "Scheduled Snapshots: one every 0 minutes", "TIME_SAMPLING", false},
      {SnapshotTrigger::OCCURENCE_SAMPLING, "Scheduled Snapshots: one every 0 requests", "OCCURENCE_SAMPLING",
       false},
      {SnapshotTrigger::ON_DEMAND,
       "This snapshot was collected as On-Demand Snapshot collection was enabled for this node locally.",
       "ON_DEMAND", false},
      {SnapshotTrigger::INFLIGHT_SLOW_SESSION, nullptr, "INFLIGHT_SLOW_SESSION", true},
      {SnapshotTrigger::ERROR_SAMPLING, nullptr, "ERROR_SAMPLING", false},
  };
  auto bt = transaction(55);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.trigger));
    auto ctx = started(bt);
    ctx->createSnapshot();
    ctx->setSnapshotTrigger(c.trigger);
    // The clock moves on by 250 between setting the trigger and the stop, which is the offset
    // expected for INFLIGHT_SLOW_SESSION.
    state_->setNow(1000250);
    ctx->stop();
    // Put back for the next round, so that each context starts from the same time and the offset
    // stays 250.
    state_->setNow(1000000);
    const auto rsds = handedOver();
    ASSERT_EQ(1u, rsds.size());
    const RequestSegmentData& s = rsds[0];
    EXPECT_EQ(c.summary != nullptr, s.has_summary());
    if (c.summary) {
      EXPECT_EQ(c.summary, s.summary());
    }
    EXPECT_EQ(c.policy != nullptr, s.has_deepdivepolicy());
    if (c.policy) {
      EXPECT_EQ(c.policy, s.deepdivepolicy());
    }
    EXPECT_EQ(c.offset, s.has_delayeddeepdiveoffset());
    if (c.offset) {
      EXPECT_EQ(250, s.delayeddeepdiveoffset());
    }
  }
}

// Distinct values for the ids, the times and the chain make a mix-up of two fields visible in the
// finished record.
TEST_F(ContextSnapshotTest, IdentityTimesChainAndProperties) {
  state_->agentState().nodeIdentity().componentId = 9;
  state_->agentState().nodeIdentity().componentNodeId = 11;
  state_->agentState().controllerSession().timeSkew = 40;
  auto bt = transaction(55);
  const std::string guid = generateGuid();
  // The header describes a request that passed through two components. The lists are read side by
  // side: cidfrom 1,2 and cidto 2,9 give the hops 1 to 2 and 2 to 9, the last being this node's
  // own component.
  auto ctx = context("appId=5*acctguid=acct-1*btid=55*guid=" + guid +
                     "*exitguid=1|2*cidfrom=1,2*cidto=2,9*etypeorder=HTTP,HTTP");
  ctx->setBusinessTransaction(bt, {});
  ctx->start();
  // Set after start(), it changes the reported start time but not the duration, which is measured
  // separately.
  ctx->setStartTime(999000);
  ctx->createSnapshot();
  GuidBytes first{};
  GuidBytes second{};
  // The first GUID is given in capitals and the second in small letters. Both come out in small
  // letters, since they are stored as bytes and written out again.
  ASSERT_TRUE(parseGuid("0123ABCD-0000-4000-8000-00000000000F", first));
  ASSERT_TRUE(parseGuid("ffffffff-ffff-ffff-ffff-ffffffffffff", second));
  ctx->addProcessSnapshotGuid(first);
  ctx->addProcessSnapshotGuid(second);
  EXPECT_TRUE(ctx->snapshotRequestGuid().empty());  // written by the build
  state_->setNow(1000350);
  ctx->stop();

  const auto rsds = handedOver();
  ASSERT_EQ(1u, rsds.size());
  const RequestSegmentData& s = rsds[0];
  EXPECT_EQ(guid, s.requestguid());
  EXPECT_EQ(5, s.applicationid());
  EXPECT_EQ(9, s.applicationcomponentid());
  EXPECT_EQ(11, s.applicationcomponentnodeid());
  EXPECT_EQ(55, s.businesstransactionid());
  EXPECT_FALSE(s.firstinchain());
  // Built from the three header lists, one group of component, exit call and target for each hop.
  EXPECT_EQ("Component:1|Exit Call:HTTP|To:2|Component:2|Exit Call:HTTP|To:9|", s.callchain());
  EXPECT_EQ("1|2", s.snapshotexitsequence());
  EXPECT_EQ("SLOW", s.userexperience());  // 350 ms, measured from the measured start
  EXPECT_EQ(350, s.timetakeninmillisecs());
  EXPECT_EQ(999000, s.localstarttime());
  // The local start 999000 plus the controller's time skew of 40.
  EXPECT_EQ(999040, s.serverstarttime());
  // Each GUID is followed by a comma, including the last one.
  EXPECT_EQ((Pairs{{"Process Snapshot GUIDs",
                    "0123abcd-0000-4000-8000-00000000000f,ffffffff-ffff-ffff-ffff-ffffffffffff,"},
                   {"ProcessID", state_->processInfo().processId()}}),
            pairs(s.transactionproperties()));
  EXPECT_FALSE(s.has_hasdeepdivedata());

  // An originating request is first in its chain.
  auto originating = started(bt);
  originating->createSnapshot();
  originating->stop();
  const auto more = handedOver();
  ASSERT_EQ(1u, more.size());
  EXPECT_TRUE(more[0].firstinchain());
  EXPECT_FALSE(more[0].has_callchain());
}

// Each context meets one of the two conditions for a hand-over: the first has a snapshot but no
// transaction id, the second an id but no snapshot. The queue is read once, after both stops.
TEST_F(ContextSnapshotTest, NoHandOverWithoutSnapshotOrTransactionId) {
  auto unregistered = started(transaction());
  unregistered->createSnapshot();
  unregistered->stop();
  // The lack of a hand-over does not keep the context from reaching its stopped state.
  EXPECT_EQ(ContextState::STOPPED, unregistered->state());
  auto plain = started(transaction(55));
  plain->stop();
  EXPECT_TRUE(handedOver().empty());
}

// The graph reaches the finished record only when its root frame was ended before the stop. The
// first part covers a context without a transaction, the table a transaction with the root closed
// or left open.
TEST_F(ContextSnapshotTest, CallGraphFramesAndPayload) {
  // No frames without a snapshot; no graph, no end or exit call.
  auto unbound = context();
  EXPECT_EQ(nullptr, unbound->beginFrame(0, "C", "m", nullptr, 1));
  EXPECT_FALSE(unbound->endFrame(nullptr, 1));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN, "End frame called without a begin frame"));
  EXPECT_FALSE(unbound->addExitCallToTopFrame(nullptr, -1));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN, "Cannot add exit call because there is no call graph."));
  unbound->createSnapshot();
  // The same call that returned null above works once there is a snapshot. Without a transaction
  // to give a size, the default of 5000 applies and is logged.
  EXPECT_NE(nullptr, unbound->beginFrame(0, "C", "m", nullptr, 1));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "BT Context had null BT when trying to create call graph. Using default maximum call graph "
                          "size (5000)"));

  const struct {
    const char* what;
    bool complete;
    SnapshotTrigger trigger;
  } cases[] = {
      {"complete, slow", true, SnapshotTrigger::INFLIGHT_SLOW_SESSION},
      {"complete, error", true, SnapshotTrigger::ERROR_SAMPLING},
      {"root still open", false, SnapshotTrigger::ERROR_SAMPLING},
  };
  auto bt = transaction(55);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctx = started(bt);
    ctx->createSnapshot();
    ctx->setSnapshotTrigger(c.trigger);
    // Host data is replaced by the native graph.
    auto hostData = std::make_unique<BusinessTransactionContext::CallGraphData>();
    // Touching the field makes it present, so the host data is not just an empty message.
    hostData->mutable_cgwrapper();
    ctx->addCallGraphData(std::move(hostData));
    CallGraphElement* root = ctx->beginFrame(0, "Root", "run", "app.js", 1);
    ASSERT_NE(nullptr, root);
    auto call = std::make_unique<ExitCall>(*ctx, ExitCallKind::SYNCHRONOUS, "HTTP", "sub", "", false, "", -1);
    // Taken before the move, because the pointer is empty afterwards. The object itself lives on
    // in the context.
    ExitCall& exitCall = *call;
    ctx->exitCallCreated(std::move(call));  // attached to the top frame
    ExitCall other(*ctx, -1);
    EXPECT_FALSE(ctx->addExitCallToTopFrame(&other, 0));
    EXPECT_TRUE(logger_.contains("to addExitCallToTopFrame"));
    // The call is completed while its frame is still open, as a synchronous call would be.
    exitCall.start();
    exitCall.stop();
    // The row that skips this leaves the root open at the stop.
    if (c.complete) {
      EXPECT_TRUE(ctx->endFrame(root, 5));
    }
    ctx->stop();
    const auto rsds = handedOver();
    ASSERT_EQ(1u, rsds.size());
    EXPECT_EQ(c.complete, rsds[0].hasdeepdivedata());
    // With the root open there is no payload at all, so the host data added earlier does not come
    // back as a substitute.
    EXPECT_EQ(c.complete, rsds[0].has_snapshotdata());
    // Needs both a complete graph and the in-flight trigger: the complete graph with an error
    // trigger reads false, and so does the open one.
    EXPECT_EQ(c.complete && c.trigger == SnapshotTrigger::INFLIGHT_SLOW_SESSION, rsds[0].delayeddeepdive());
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
