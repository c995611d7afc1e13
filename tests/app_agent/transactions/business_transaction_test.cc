// A business transaction over the real metric families, snapshot manager and
// backends: identity and registration, thresholds and classification, the
// adoption of an upstream id, recording by upstream key, automatic sessions,
// the controller's per-transaction configuration, exit-call records and
// process-snapshot counts.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "agent/node_identity.h"
#include "agent/node_properties_manager.h"
#include "app_agent/backends/backend.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "app_agent/snapshots/snapshot_collection_state.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/capturing_logger.h"
#include "support/fake_transaction_sources.h"

namespace zent {
namespace agent {
namespace {

namespace dtopb = com::corvanthine::ee::dto::pb;
using metrics::MetricPathHop;
using testing::CapturingLogger;
using testing::FakeRegistryServices;
using testing::TestAppAgentState;

// The id sits four parent levels deep. An id of 0 leaves that chain out of the message altogether,
// so the transaction has no id, which is not the same as a present id of 0. A test that needs a
// present 0 has to set it on the record itself.
std::unique_ptr<BusinessTransactionRecord> record(const std::string& name, std::int64_t id = 0) {
  auto result = std::make_unique<BusinessTransactionRecord>();
  result->set_internalname(name);
  result->set_entrypointtype("NODEJS_WEB");
  if (id != 0) result->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
  return result;
}

// The numbers are written whatever the type is, so the type string alone decides which of them
// takes effect. A percentage threshold still carries its static milliseconds, which serve until
// the first statistics step.
dtopb::RequestThreshold threshold(const std::string& type, std::int32_t staticMs, std::int32_t percentage = 0,
                                  float deviations = 0.0f) {
  dtopb::RequestThreshold t;
  t.set_evaluationtype(type);
  t.set_staticthresholdinmillis(staticMs);
  t.set_percentagethreshold(percentage);
  t.set_standarddeviationthreshold(deviations);
  return t;
}

// Builds transactions and backends over one shared logger, agent state and registry. Objects a
// test creates in its body are destroyed before these members. GoogleTest constructs a new fixture
// for each test, so properties, promoted ids and log lines do not leak from one test to the next.
class BusinessTransactionTest : public ::testing::Test {
 protected:
  BusinessTransactionTest() : state_(logger_), registry_(state_) {}

  // With the default id of 0 the result has no id and hasBtId() is false. Tests that need an id in
  // log texts, metric paths or reports pass one here.
  std::unique_ptr<BusinessTransaction> make(const std::string& name = "Checkout", std::int64_t id = 0) {
    return std::make_unique<BusinessTransaction>(registry_, record(name, id), true);
  }

  // Static slow and very-slow thresholds; the statistics step then gives the
  // default stall threshold of 1,800,000 ms.
  static void staticThresholds(BusinessTransaction& bt, std::int32_t slow, std::int32_t verySlow) {
    BTRequestThresholds thresholds;
    *thresholds.mutable_startingnodeslowthreshold() = threshold("STATIC", slow);
    *thresholds.mutable_startingnodeextremelyslowthreshold() = threshold("STATIC", verySlow);
    bt.setThresholds(thresholds);
    // The step has to follow setThresholds(): a message without a stall part leaves the old stall
    // value standing until the statistics are applied. STATIC values come through the step
    // unchanged, so slow and verySlow hold exactly afterwards.
    bt.updateThresholdsFromStatistics();
  }

  // Works on the live properties manager, so a test can change a property after its transaction
  // was built and see whether the new value is picked up.
  void setProperty(const std::string& name, const std::string& value) {
    state_.agentState().nodePropertiesManager().updateProperty(name, value);
  }

  // A backendId of 0 leaves the backend unregistered, and exit calls of a single category then get
  // no record of their own. Any other id takes the backend through the same update that a
  // registration answer causes.
  std::unique_ptr<Backend> backend(const std::string& name, std::int64_t backendId = 0) {
    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname(name);
    info->mutable_resolutioninfo()->set_exitpointtype("HTTP");
    auto result = std::make_unique<Backend>(logger_, registry_.metricRegistry(), 1, std::move(info), false);
    if (backendId != 0) {
      // The answer starts as a copy of the backend's own info, so the name and exit point type
      // stay as they were and only the parent id is new.
      Backend::UnresolvedBackendCallInfo answer(result->info());
      answer.mutable_parent()->set_id(backendId);
      result->update(answer, BackendState::REGISTERED);
    }
    return result;
  }

  // The pointers are borrowed from the transaction and do not outlive its records. Call this again
  // after adding, recreating or removing records instead of keeping an earlier result.
  static std::vector<const metrics::ExitCallMetrics*> records(BusinessTransaction& bt, const Backend& b) {
    std::vector<const metrics::ExitCallMetrics*> out;
    forEachBackendCall(bt, b, [&](metrics::ExitCallMetrics& r) { out.push_back(&r); });
    return out;
  }

  // The declaration order matters: state_ is constructed from logger_ and registry_ from state_.
  // C++ initialises members in this order and destroys them in reverse, so the logger is there
  // first and goes last.
  CapturingLogger logger_;
  TestAppAgentState state_;
  FakeRegistryServices registry_;
};

// ---- identity and registration ----

TEST_F(BusinessTransactionTest, IdentityComesFromTheWholeParentChain) {
  auto local = make("Checkout");
  // getId() returns 0 both for a missing id and for a present 0, so only hasBtId() can tell the
  // two apart.
  EXPECT_FALSE(local->hasBtId());
  EXPECT_EQ(0, local->getId());
  EXPECT_EQ("Checkout", local->getName());
  EXPECT_EQ("NODEJS_WEB", local->getEntryPointType());
  EXPECT_EQ(BusinessTransactionKey("Checkout", "NODEJS_WEB"), local->getKey());

  // A present id of 0 counts as present but reads as 0; a cut chain reads as none.
  auto zero = record("Zero");
  zero->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(0);
  BusinessTransaction zeroId(registry_, std::move(zero), false);
  EXPECT_TRUE(zeroId.hasBtId());
  EXPECT_EQ(0, zeroId.getId());
  auto cut = record("Cut");
  // Three calls create three levels, one short of the level that would carry the id.
  cut->mutable_parent()->mutable_parent()->mutable_parent();
  BusinessTransaction cutChain(registry_, std::move(cut), false);
  EXPECT_FALSE(cutChain.hasBtId());

  EXPECT_STREQ("_ZENTROVALIS_DEFAULT_TX_", BusinessTransaction::defaultTransactionName());
  EXPECT_EQ(200u, BusinessTransactionKey(std::string(300, 'n'), "NODEJS_WEB").name.size());
  // A character across the 200-byte limit is left out whole.
  const std::string across = std::string(199, 'n') + "\xE2\x82\xAC" + "tail";
  // The three-byte character would occupy bytes 200 to 202. Cutting at 200 would split it and
  // leave invalid UTF-8, so the name ends at 199 bytes. With 197 bytes before it, the same
  // character ends exactly at 200 and stays.
  EXPECT_EQ(std::string(199, 'n'), BusinessTransactionKey(across, "NODEJS_WEB").name);
  const std::string fits = std::string(197, 'n') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(std::string(197, 'n') + "\xE2\x82\xAC", BusinessTransactionKey(fits, "NODEJS_WEB").name);
}

TEST_F(BusinessTransactionTest, MarkRegisteredRegistersEveryContainerAndChecksTheId) {
  auto bt = make();
  std::vector<MetricPathHop> chain;
  // The last argument is the thread task id, and -1 means none. The two calls differ only in it,
  // so they make two containers, the second one under addId 7.
  bt->recordMetrics({-1, false, false, false, chain}, 10, 0, -1);
  bt->recordMetrics({-1, false, false, false, chain}, 10, 0, 7);
  ASSERT_EQ(2u, bt->metricsCount());

  // Both containers exist before the id does. Registration therefore has to go back over them as
  // well as store the 55, or their metrics would stay unregistered.
  bt->markRegistered(record("Checkout", 55), 1);
  EXPECT_EQ(55, bt->getId());
  EXPECT_EQ(1, bt->registrationState());
  metrics::BTMetricsKey plain;
  EXPECT_TRUE(bt->findMetrics(plain)->registered());
  plain.addId = 7;
  EXPECT_TRUE(bt->findMetrics(plain)->registered());

  // A later container registers at its creation.
  std::vector<MetricPathHop> upstream{{"tier-a", "", "HTTP", {}}};
  bt->recordMetrics({3, true, false, false, upstream}, 10, 0, -1);
  EXPECT_EQ(3u, bt->metricsCount());
  metrics::BTMetricsKey later;
  later.appId = 3;
  later.continuing = true;
  later.exitChain = upstream;
  EXPECT_TRUE(bt->findMetrics(later)->registered());

  auto other = make("Other");
  // This answer carries no id. The failed assertion is written to the log and execution goes on,
  // which is why the test can look for its text.
  other->markRegistered(record("Other"), 1);
  EXPECT_TRUE(logger_.contains("Assertion \"(hasBtId())\" failed at "));
}

// A continuing request without an exit chain writes the names of the
// transaction's own metrics: it counts in the same container, so the upload
// carries every call whichever request came first.
TEST_F(BusinessTransactionTest, KeysWritingOnePathCountInOneContainer) {
  // The two identities differ in application id and in the continuing flag, but both have an empty
  // exit chain, and the chain is what would give the second one metric names of its own.
  const std::vector<MetricPathHop> none;
  const UpstreamIdentity originating{-1, false, false, false, none};
  const UpstreamIdentity continuing{5, true, false, false, none};
  const struct {
    const char* what;
    const UpstreamIdentity& first;
    const UpstreamIdentity& second;
    std::int64_t threadTaskId;
  } cases[] = {
      {"originating first", originating, continuing, -1},
      {"continuing first", continuing, originating, -1},
      {"in a thread task", originating, continuing, 7},
  };
  metrics::MetricRegistry& metricRegistry = registry_.metricRegistry();
  // Declared outside the loop because the cases share one metric registry. Ids keep rising from
  // 1001, so no id is handed out twice, and 0 stays free to mean that the calls metric was not
  // found.
  std::int64_t nextId = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logger_.clear();
    auto bt = make("Checkout", 55);
    // Both requests are recorded before registration, so a second container for the same path
    // would show up as a repeated registration in the log. The times of 10 and 30 ms play no part;
    // only the number of calls is checked.
    bt->recordMetrics(c.first, 10, 0, c.threadTaskId);
    bt->recordMetrics(c.second, 30, 0, c.threadTaskId);
    bt->markRegistered(record("Checkout", 55), 1);

    // The test plays the controller from here: it takes the registration request, gives each
    // requested metric an id and hands the answer back. Without that answer there would be no id
    // by which to find the calls metric in the upload.
    zentrovalis::pb::Agent::MetricRegistrationRequest request;
    metricRegistry.fillRegistrationRequest(request);
    zentrovalis::pb::Agent::MetricRegistrationResponse answer;
    std::int64_t callsId = 0;
    std::string calls = "BTM|BTs|BT:55|Component:" + std::to_string(state_.agentState().nodeIdentity().componentId);
    // A thread task adds its own path segment after the component, so in the third case the path
    // contains "|Th:7".
    if (c.threadTaskId != -1) calls += "|Th:" + std::to_string(c.threadTaskId);
    calls += "|Calls per Minute";
    for (const auto& identifier : request.metricstoregister()) {
      auto* entry = answer.add_registeredmetrics();
      entry->set_name(identifier.name());
      entry->set_id(++nextId);
      if (identifier.name() == calls) callsId = nextId;
    }
    metricRegistry.processRegistrationResponse(answer);
    EXPECT_FALSE(logger_.contains("Attempting to re-register metric"));
    // Stops here if the path was not requested. The sum below would otherwise look for id 0 and
    // say nothing about the calls. The first two cases build the same path, so it must be
    // requested anew for the second transaction.
    ASSERT_NE(0, callsId) << calls;

    std::vector<metrics::MetricContainer*> containers;
    bt->collectMetricContainers(containers);
    zentrovalis::pb::Agent::MetricDataRequest upload;
    // The containers report into one message, and the loop adds up the entries with the calls id.
    // The result is 2 only if neither request was lost or counted under another metric.
    for (auto* container : containers) container->reportMetrics(upload);
    std::int64_t counted = 0;
    for (const auto& metric : upload.data()) {
      if (metric.metricid() == callsId) counted += metric.sum();
    }
    EXPECT_EQ(2, counted);
  }
}

// ---- thresholds and classification ----

TEST_F(BusinessTransactionTest, ClassifiesAroundEachThreshold) {
  auto bt = make();
  // Every request is NORMAL until both thresholds are set.
  EXPECT_EQ(UserExperience::NORMAL, bt->classifyResponseTime(10000000));
  staticThresholds(*bt, 300, 400);
  ASSERT_EQ(1800000, bt->stallThresholdMs());

  // The limits are exclusive: a time equal to a threshold still belongs to the lower class. With
  // 300 and 400, 300 is NORMAL and 301 SLOW, 400 is SLOW and 401 VERY_SLOW. A negative time counts
  // as NORMAL.
  const struct {
    std::int64_t ms;
    UserExperience expected;
    const char* text;
  } cases[] = {
      {0, UserExperience::NORMAL, "NORMAL"},           {300, UserExperience::NORMAL, "NORMAL"},
      {301, UserExperience::SLOW, "SLOW"},             {400, UserExperience::SLOW, "SLOW"},
      {401, UserExperience::VERY_SLOW, "VERY_SLOW"},   {1800000, UserExperience::VERY_SLOW, "VERY_SLOW"},
      {1800001, UserExperience::STALL, "STALL"},       {-5, UserExperience::NORMAL, "NORMAL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, bt->classifyResponseTime(c.ms)) << c.ms;
    EXPECT_STREQ(c.text, bt->userExperience(c.ms)) << c.ms;
  }

  // Without a stall threshold nothing stalls; a zero slow or very-slow
  // threshold turns the classes off.
  BTRequestThresholds noStall;
  *noStall.mutable_startingnodeslowthreshold() = threshold("STATIC", 300);
  *noStall.mutable_startingnodeextremelyslowthreshold() = threshold("STATIC", 400);
  // An absolute stall time is fixed, so the statistics step does not replace the 0 with the
  // default as it does in staticThresholds(). Even the largest 64-bit time then gets no further
  // than VERY_SLOW.
  noStall.mutable_stallconfig()->set_absolute(true);
  noStall.mutable_stallconfig()->set_absolutetimeinsecs(0);
  bt->setThresholds(noStall);
  bt->updateThresholdsFromStatistics();
  EXPECT_EQ(0, bt->stallThresholdMs());
  EXPECT_EQ(UserExperience::VERY_SLOW, bt->classifyResponseTime(INT64_MAX));

  // 100000 ms is far above the other threshold and below the restored stall default, so it would
  // be VERY_SLOW if both values were set. One zero among the two is enough to make it NORMAL.
  staticThresholds(*bt, 0, 400);
  EXPECT_EQ(UserExperience::NORMAL, bt->classifyResponseTime(100000));
  staticThresholds(*bt, 300, 0);
  EXPECT_EQ(UserExperience::NORMAL, bt->classifyResponseTime(100000));
}

TEST_F(BusinessTransactionTest, SetThresholdsByTypeAndAbsentParts) {
  auto bt = make();
  // Percentage for slow, deviations (truncated) for very slow.
  BTRequestThresholds first;
  *first.mutable_startingnodeslowthreshold() = threshold("PERCENTAGE_DEVIATION", 250, 50);
  *first.mutable_startingnodeextremelyslowthreshold() = threshold("STANDARD_DEVIATION", 350, 0, 2.5f);
  // No response time has been recorded yet, so the static milliseconds of both messages apply at
  // once, although neither type is STATIC. They are placeholders until the statistics step.
  bt->setThresholds(first);
  EXPECT_EQ(250, bt->slowThresholdMs());
  EXPECT_EQ(350, bt->verySlowThresholdMs());
  EXPECT_EQ(ThresholdType::PERCENTAGE_DEVIATION, bt->slowThresholdType());
  EXPECT_EQ(ThresholdType::STANDARD_DEVIATION, bt->verySlowThresholdType());
  EXPECT_TRUE(logger_.contains("BT Checkout will use thresholds "));

  // Two equal times make the average exactly 100. Slow becomes 100 plus half of it, 150. Very slow
  // uses the multiplier 2.5 cut down to 2 and gives 500; untruncated it would be 600.
  bt->recordResponseTime(100);
  bt->recordResponseTime(100);
  bt->updateThresholdsFromStatistics();
  EXPECT_EQ(150, bt->slowThresholdMs());     // 100 + 50 % of 100
  EXPECT_EQ(500, bt->verySlowThresholdMs());  // 100 + 2 x 200
  EXPECT_EQ(1800000, bt->stallThresholdMs());

  // STATIC keeps its value over the statistics step and leaves the
  // multiplier at 2; an unknown type follows the statistics.
  BTRequestThresholds second;
  *second.mutable_startingnodeslowthreshold() = threshold("static", 999);
  *second.mutable_startingnodeextremelyslowthreshold() = threshold("STATIC", 700);
  // The type is matched by case, so "static" is not STATIC and becomes NONE. Its 999 ms is taken
  // over at first, but the next statistics step overwrites it, while the real STATIC 700 stays.
  bt->setThresholds(second);
  EXPECT_EQ(ThresholdType::NONE, bt->slowThresholdType());
  EXPECT_EQ(999, bt->slowThresholdMs());
  bt->recordResponseTime(100);
  bt->recordResponseTime(100);
  bt->updateThresholdsFromStatistics();
  EXPECT_EQ(150, bt->slowThresholdMs());
  EXPECT_EQ(700, bt->verySlowThresholdMs());

  // An absolute stall of 0 s: no stall class, for good; absent parts set
  // their type NONE and keep their values until the next step.
  BTRequestThresholds fixedStall;
  // Only the absolute flag is set. The time is left out of the message and reads as 0, which gives
  // a fixed stall threshold of 0.
  fixedStall.mutable_stallconfig()->set_absolute(true);
  bt->setThresholds(fixedStall);
  EXPECT_TRUE(bt->stallThresholdFixed());
  EXPECT_EQ(0, bt->stallThresholdMs());
  EXPECT_EQ(ThresholdType::NONE, bt->verySlowThresholdType());
  EXPECT_EQ(700, bt->verySlowThresholdMs());

  // An empty message also unfixes the stall; the next step replaces all three.
  bt->setThresholds(BTRequestThresholds());
  // setThresholds() changes the types and the fixed flag at once but leaves the three values
  // alone. A request classified between this call and the next step is still measured against 150,
  // 700 and a stall of 0.
  EXPECT_EQ(ThresholdType::NONE, bt->slowThresholdType());
  EXPECT_FALSE(bt->stallThresholdFixed());
  EXPECT_EQ(0, bt->stallThresholdMs());
  EXPECT_EQ(150, bt->slowThresholdMs());
  EXPECT_EQ(700, bt->verySlowThresholdMs());
  bt->updateThresholdsFromStatistics();
  // The 700 was STATIC when it was set, but its type is NONE by now, so the statistics take over
  // again: 100 + 2 x 200 = 500.
  EXPECT_EQ(500, bt->verySlowThresholdMs());
  EXPECT_NE(0, bt->stallThresholdMs());
}

TEST_F(BusinessTransactionTest, StaticZeroSlowThresholdDisablesTheClassesForGood) {
  auto bt = make();
  staticThresholds(*bt, 0, 400);
  bt->recordResponseTime(100);
  bt->recordResponseTime(300);
  // Real response times are on file here, and a threshold of type NONE would be recomputed from
  // them. The STATIC 0 is kept, so the classes stay off.
  bt->updateThresholdsFromStatistics();
  EXPECT_EQ(0, bt->slowThresholdMs());
  // This time is also above the 1,800,000 ms stall default, so the zero switches off STALL as well
  // as SLOW and VERY_SLOW.
  EXPECT_EQ(UserExperience::NORMAL, bt->classifyResponseTime(5000000));
}

TEST_F(BusinessTransactionTest, ResponseTimesAccumulateWithRunningVariance) {
  auto bt = make();
  bt->recordResponseTime(100);
  bt->recordResponseTime(300);
  std::ostringstream described;
  bt->responseTimeStatistics().describe(described);
  // The variance divides by the number of values: (100² + 100²) / 2 = 10000. Dividing by one less,
  // as for a sample, would give 20000.
  EXPECT_EQ("num 2 min 100 avg 200 max 300 var 10000", described.str());
  EXPECT_EQ(0, bt->processSnapshotCallCount());
}

// ---- the upstream id of a continuing transaction ----

TEST_F(BusinessTransactionTest, ContinuingTransactionTakesTheUpstreamIdOnlyWhenEverythingAgrees) {
  // Each row after the first breaks one condition for the adoption: same application and account,
  // a numeric id other than 0, a header that allows correlation, and no id on the transaction yet.
  // The last row shows that an existing id of 12 is not overwritten.
  const struct {
    const char* header;
    bool sameApplicationAndAccount;
    std::int64_t existingId;
    std::int64_t expectedId;
  } cases[] = {
      {"appId=5*btid=77", true, 0, 77},
      {"appId=5*btid=77", false, 0, 0},           // another application or account
      {"appId=5*btid=abc", true, 0, 0},           // not a number
      {"appId=5*btid=0", true, 0, 0},
      {"appId=5", true, 0, 0},                    // absent
      {"notxdetect=true*btid=77", true, 0, 0},
      {"", true, 0, 0},
      {"appId=5*btid=77", true, 12, 12},          // already has an id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The registry and the logger are shared by the rows, so both are emptied first. Otherwise the
    // one adoption in the first row would satisfy or upset the checks of later rows.
    registry_.promoted.clear();
    logger_.clear();
    auto bt = make("Continuing", c.existingId);
    CorrelationHeader header(c.header, 9, logger_);
    bt->useContinuingTransactionId(header, c.sameApplicationAndAccount);
    EXPECT_EQ(c.expectedId, bt->getId());
    const bool adopted = c.existingId == 0 && c.expectedId != 0;
    // Adopting an id settles registration, since the upstream side already has it. In the other
    // rows the transaction still asks to be registered, the one built with id 12 included.
    EXPECT_EQ(!adopted, bt->needsRegistration());
    EXPECT_EQ(adopted ? 1u : 0u, registry_.promoted.size());
    EXPECT_EQ(adopted, logger_.has(kChannelAgent, LogLevel::TRACE, "Using id 77 for continuing transaction Continuing"));
  }

  // A failing logger does not stop the adoption.
  auto bt = make("Continuing");
  CorrelationHeader header("appId=5*btid=77", 9, logger_);
  // Switched on only after the header was built with the same logger, so that the adoption alone
  // meets the exception. The id and the registration state must both be in place even though the
  // trace line fails.
  logger_.throwOnLog();
  bt->useContinuingTransactionId(header, true);
  EXPECT_EQ(77, bt->getId());
  EXPECT_FALSE(bt->needsRegistration());
}

// ---- metric recording ----

TEST_F(BusinessTransactionTest, RecordsByUpstreamKeyAndCountsCrossApplicationRequestsTwice) {
  auto bt = make("Checkout", 5);
  staticThresholds(*bt, 300, 400);
  const std::vector<MetricPathHop> chainA{{"tier-a", "", "HTTP", {}}};
  const std::vector<MetricPathHop> chainB{{"tier-b", "", "HTTP", {}}};

  // Four requests make five containers: one for each chain of the same application, one for
  // application 90, the aggregate that the cross-application request also counts in, and one for
  // thread task 4.
  bt->recordMetrics({8, true, false, false, chainA}, 500, 3, -1);  // same application, chain A
  bt->recordMetrics({8, true, false, false, chainB}, 100, 0, -1);  // same application, chain B
  bt->recordMetrics({90, true, true, false, chainA}, 100, 0, -1);  // another application
  bt->recordMetrics({-1, false, false, false, {}}, 100, 0, 4);      // a thread task

  EXPECT_EQ(5u, bt->metricsCount());
  metrics::BTMetricsKey keyA;
  keyA.appId = 8;
  keyA.continuing = true;
  keyA.exitChain = chainA;
  const auto* a = bt->findMetrics(keyA);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1, a->callCount());
  EXPECT_EQ(1, a->errorCount());  // one error per request, whatever the value
  // 500 ms is above both limits, 300 and 400, yet the request adds just one to the slow total.
  EXPECT_EQ(1, a->slowMetrics().total());

  metrics::BTMetricsKey aggregate;
  // A default key, with no upstream and no thread task, names the aggregate container. Requests
  // from the same application stay out of it.
  const auto* plain = bt->findMetrics(aggregate);
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(1, plain->callCount());  // only the cross-application request
  aggregate.addId = 4;
  ASSERT_NE(nullptr, bt->findMetrics(aggregate));
  EXPECT_EQ(1, bt->findMetrics(aggregate)->callCount());
}

TEST_F(BusinessTransactionTest, UpstreamKeysBeyondTheCapGoToTheAggregateKey) {
  auto bt = make("Checkout", 5);
  // These requests are cross-application, so the first one takes two places: its own key and the
  // aggregate. With a cap of 100, 99 of the 105 chains get their own container and 105 - 99 = 6
  // are dropped.
  for (std::size_t i = 0; i < kMaxUpstreamKeysPerTransaction + 5; ++i) {
    const std::vector<MetricPathHop> chain{{"tier-" + std::to_string(i), "", "HTTP", {}}};
    bt->recordMetrics({8, true, true, false, chain}, 10, 0, -1);
  }
  // 99 own keys and the aggregate one (made by the first cross-app request).
  EXPECT_EQ(kMaxUpstreamKeysPerTransaction, bt->metricsCount());
  EXPECT_EQ(6u, bt->droppedUpstreamKeys());
  const auto* plain = bt->findMetrics(metrics::BTMetricsKey());
  ASSERT_NE(nullptr, plain);
  // Every request is counted there once.
  EXPECT_EQ(static_cast<std::int64_t>(kMaxUpstreamKeysPerTransaction + 5), plain->callCount());

  // A key on file keeps its container.
  const std::vector<MetricPathHop> known{{"tier-0", "", "HTTP", {}}};
  // The cap stops new keys only. A chain that already has a container is found first, so the
  // dropped count stays at 6.
  bt->recordMetrics({8, true, true, false, known}, 10, 0, -1);
  EXPECT_EQ(6u, bt->droppedUpstreamKeys());
}

// ---- automatic diagnostic sessions ----

class AutomaticSessionTest : public BusinessTransactionTest {
 protected:
  // The base fixture is complete when this body runs, so fresh() can already use registry_ and
  // logger_.
  AutomaticSessionTest() { fresh(); }

  // A registered transaction with thresholds 300/400 whose policy allows
  // automatic sessions above 20 % slow or 10 % failing requests.
  void fresh() {
    // Replacing the transaction also drops its counters and any quiet time left by an earlier
    // session, so one test can go through several independent cases. The log is cleared last
    // because setting thresholds and policy writes lines of its own.
    bt_ = make("Checkout", 5);
    staticThresholds(*bt_, 300, 400);
    dtopb::SnapshotCollectionPolicy policy;
    policy.set_automaticcollectionenabled(true);
    policy.set_automaticslowvolumepercentagethreshold(20);
    policy.set_automaticerrorvolumepercentagethreshold(10);
    bt_->setSnapshotPolicy(policy);
    logger_.clear();
  }

  // calls requests, of which the first slow ones took 500 ms and the first
  // failing ones had errors.
  void requests(int calls, int slow, int failing, std::int64_t threadTaskId = -1) {
    // Slow and failing requests both count from the first one, so they overlap. requests(10, 3, 2)
    // makes two that are slow and failing, one that is only slow and seven plain ones: 30 % slow
    // and 20 % failing.
    const std::vector<MetricPathHop> none;
    for (int i = 0; i < calls; ++i) {
      bt_->recordMetrics({-1, false, false, false, none}, i < slow ? 500 : 100, i < failing ? 1 : 0, threadTaskId);
    }
  }

  // Counts only INFO lines that begin with the prefix, so a line that merely mentions a session
  // further on is left out.
  std::size_t summaryLines() const {
    static const std::string kPrefix = "Starting diagnostic session for Business Transaction ";
    std::size_t n = 0;
    for (const auto& line : logger_.lines()) {
      if (line.level == LogLevel::INFO && line.text.compare(0, kPrefix.size(), kPrefix) == 0) ++n;
    }
    return n;
  }

  // Belongs to the derived fixture, so it is destroyed before the registry, state and logger of
  // the base.
  std::unique_ptr<BusinessTransaction> bt_;
};

TEST_F(AutomaticSessionTest, LoadFloorAndLimits) {
  // Both percentage limits are exclusive, while a load of exactly 10 is enough. With 9 calls even
  // 100 % slow and failing triggers nothing, because the load is checked as well as the
  // percentages.
  const struct {
    int calls, slow, failing;
    const char* subType;  // empty: no trigger
    std::size_t summaries;
  } cases[] = {
      {9, 9, 9, "", 0},                              // below the minimum load of 10
      {10, 2, 0, "", 0},                             // 20 % equals the slow limit
      {10, 3, 0, "SLOW_DIAGNOSTIC_SESSION", 1},      // 30 % is above it
      {10, 0, 1, "", 0},                             // 10 % equals the error limit
      {10, 0, 2, "ERROR_DIAGNOSTIC_SESSION", 1},
      {10, 3, 2, "ERROR_DIAGNOSTIC_SESSION", 2},     // both: the error session wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.calls << " calls, " << c.slow << " slow, " << c.failing << " failing");
    fresh();
    requests(c.calls, c.slow, c.failing);
    const auto triggers = bt_->collectAutomaticSessionTriggers();
    const std::string expected = c.subType;
    // At most one trigger comes back for the container. When both limits are exceeded, two
    // summaries are logged but only the error session is returned, which is why summaries and
    // triggers are checked separately.
    ASSERT_EQ(expected.empty() ? 0u : 1u, triggers.size());
    if (!expected.empty()) {
      EXPECT_EQ(expected, triggers[0].subType);
      EXPECT_EQ("Starting diagnostic session for Business Transaction " + triggers[0].reason, triggers[0].summary);
    }
    EXPECT_EQ(c.summaries, summaryLines());
    EXPECT_EQ(c.calls < 10, logger_.has(kChannelAgent, LogLevel::DEBUG,
                                        "Skip automatic debug session for Checkout as load was under minimum limit"));
  }
}

TEST_F(AutomaticSessionTest, ReasonTextsAndQuietTime) {
  requests(10, 4, 3);      // 40 % slow, 30 % failing
  requests(10, 10, 10, 3);  // a second container, also above both limits
  std::string reason, summary, subType;
  metrics::BTMetricsKey plain;
  // Asks for one container directly, without the walk over the others. The slow reason is only
  // logged; the output strings hold the error session, which takes precedence.
  ASSERT_TRUE(bt_->checkAutomaticSession(*bt_->findMetrics(plain), reason, summary, subType));
  EXPECT_EQ("Checkout as 30% (>10%) of transactions in the last minute had errors", reason);
  EXPECT_EQ("ERROR_DIAGNOSTIC_SESSION", subType);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO,
                          "Starting diagnostic session for Business Transaction Checkout as 40% (>20%) of "
                          "transactions in the last minute were slow"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::INFO, summary));
  EXPECT_EQ(30, bt_->snapshotCollectionState().quietTimeMinutes());

  // The quiet time refuses every container until it is over.
  EXPECT_TRUE(bt_->collectAutomaticSessionTriggers().empty());
  // The quiet time belongs to the transaction, not to a container. The loop makes 31 steps, one
  // more than its 30 minutes. The request counters are not touched by it, so both containers still
  // exceed their limits afterwards.
  for (int minute = 0; minute <= 30; ++minute) bt_->snapshotCollectionState().nextMinute();
  EXPECT_EQ(1u, bt_->collectAutomaticSessionTriggers().size());  // the first one refuses the other again

  // A non-default minimum load is read live.
  fresh();
  // Set after fresh() has built the transaction, so a limit copied at construction would still be
  // 10 and these ten calls would trigger a session.
  setProperty("min-load-per-minute-diagnostic-session-trigger", "20");
  requests(10, 10, 10);
  EXPECT_TRUE(bt_->collectAutomaticSessionTriggers().empty());
}

// ---- configuration ----

TEST_F(BusinessTransactionTest, DevModeFollowsTheNodeListAndLogsChangesOnly) {
  auto bt = make("Checkout", 5);
  const std::string on = "Dev mode for btID 5 changed from 0 to 1";
  const std::string off = "Dev mode for btID 5 changed from 1 to 0";
  // The mode is on when the second argument, this node's id, is in the list. Both calls contain 9,
  // so the second changes nothing and adds no line.
  bt->setDevMode({3, 9}, 9);
  bt->setDevMode({9}, 9);
  EXPECT_TRUE(bt->isDevMode());
  EXPECT_EQ(1u, logger_.count(on));
  bt->setDevMode({}, 9);
  EXPECT_FALSE(bt->isDevMode());
  EXPECT_EQ(1u, logger_.count(off));
  bt->setDevMode({}, 9);
  EXPECT_EQ(1u, logger_.count(off));

  // The change to dev mode must take effect even though its log line throws.
  logger_.throwOnLog();
  bt->setDevMode({9}, 9);
  EXPECT_TRUE(bt->isDevMode());
}

TEST_F(BusinessTransactionTest, PolicyChangeReportsOccurrenceSamplingSwitchedOff) {
  auto bt = make();
  // The interval of 5 is the same each time, so the enabled flag is the only difference between
  // the policies.
  const auto policy = [](bool occurrence) {
    dtopb::SnapshotCollectionPolicy p;
    p.set_occurancesnapshotcollectionenabled(occurrence);
    p.set_nthoccurance(5);
    return p;
  };
  EXPECT_FALSE(bt->setSnapshotPolicy(policy(false)));  // off to off (none before)
  EXPECT_FALSE(bt->setSnapshotPolicy(policy(true)));   // off to on
  EXPECT_FALSE(bt->setSnapshotPolicy(policy(true)));   // on to on
  // True is returned for this one transition only, so a caller can react to occurrence sampling
  // ending without comparing the policies itself.
  EXPECT_TRUE(bt->setSnapshotPolicy(policy(false)));   // on to off
  EXPECT_FALSE(bt->snapshotCollectionState().policy().occurrenceSamplingEnabled());
  EXPECT_TRUE(logger_.contains("BT Checkout will now use snapshot policy: "));
}

TEST_F(BusinessTransactionTest, DataGathererIdsAreReplacedInOrder) {
  auto bt = make();
  bt->setDataGathererIds({4, 2, 9});
  bt->setDataGathererIds({7, 1});
  // The second list replaces the first instead of being merged with it, and it is not sorted: 7
  // stays ahead of 1.
  EXPECT_EQ((std::vector<std::int64_t>{7, 1}), *bt->dataGathererIds());
}

// ---- exit-call records ----

TEST_F(BusinessTransactionTest, ExitCallRecordsPerChainLocalFlagAddIdAndCategory) {
  auto bt = make("Checkout", 5);
  auto service = backend("inventory");
  const std::vector<MetricPathHop> chain;

  // NUM_METRIC_CATEGORIES stands for the record over all categories. The READ call after it finds
  // that record already there and, without a backend id, cannot add one of its own, so one record
  // remains.
  bt->addExitCall(*service, metrics::NUM_METRIC_CATEGORIES, -1, chain, true);
  bt->addExitCall(*service, metrics::READ, -1, chain, true);  // no backend id yet: no category record
  auto found = records(*bt, *service);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(metrics::NUM_METRIC_CATEGORIES, found[0]->category());
  EXPECT_EQ(1u, service->transactionCount());
  EXPECT_EQ(1u, logger_.count("Business transaction Checkout has exit call to backend inventory"));

  // Registered now: a WRITE record, without a second INFO line.
  Backend::UnresolvedBackendCallInfo answer(service->info());
  answer.mutable_parent()->set_id(42);
  service->update(answer, BackendState::REGISTERED);
  // With id 42 the category gets its own record beside the first. The repeated call finds both in
  // place and adds nothing.
  bt->addExitCall(*service, metrics::WRITE, -1, chain, true);
  bt->addExitCall(*service, metrics::WRITE, -1, chain, true);
  found = records(*bt, *service);
  ASSERT_EQ(2u, found.size());
  EXPECT_EQ(1u, logger_.count("Business transaction Checkout has exit call to backend inventory"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Adding custom exit call metric of type 'WRITE' to exit call inventory for business "
                          "transaction Checkout"));

  // Another ADD id, or a non-local caller, gets its own all-categories record.
  bt->addExitCall(*service, metrics::NUM_METRIC_CATEGORIES, 8, chain, true);
  bt->addExitCall(*service, metrics::NUM_METRIC_CATEGORIES, -1, chain, false);
  EXPECT_EQ(4u, records(*bt, *service).size());
  // The backend counts transactions, not records: four records of one transaction are still one.
  EXPECT_EQ(1u, service->transactionCount());

  // Recreated records keep what identifies them.
  bt->recreateBackendCalls(*service);
  // The records were replaced, so they are fetched again. The pointers from before may no longer
  // be used.
  found = records(*bt, *service);
  ASSERT_EQ(4u, found.size());
  std::size_t withAddId = 0;
  for (const auto* r : found) withAddId += r->addId() == 8 ? 1 : 0;
  EXPECT_EQ(1u, withAddId);

  auto unused = backend("unused");
  // Recreating needs at least one record and logs a failed assertion without any. Nothing is
  // thrown, so the calls below still run.
  bt->recreateBackendCalls(*unused);
  EXPECT_TRUE(logger_.contains("Assertion \"(iter.first != iter.second)\" failed at "));
  bt->removeBackendCalls(*unused);
  bt->removeBackendCalls(*service);
  EXPECT_TRUE(records(*bt, *service).empty());
  // A call seen before gets its records again once they were removed.
  bt->addExitCall(*service, metrics::WRITE, -1, chain, true);
  // A single WRITE call restores two records, the one over all categories and the one for WRITE. A
  // remembered earlier call must not suppress them.
  EXPECT_EQ(2u, records(*bt, *service).size());
}

TEST_F(BusinessTransactionTest, ChainKeyedExitCallRecordsBeyondTheCapUseTheEmptyChain) {
  auto bt = make("Checkout", 5);
  auto service = backend("inventory");
  for (std::size_t i = 0; i < kMaxUpstreamKeysPerTransaction + 3; ++i) {
    const std::vector<MetricPathHop> chain{{"tier-" + std::to_string(i), "", "HTTP", {}}};
    bt->addExitCall(*service, metrics::NUM_METRIC_CATEGORIES, -1, chain, true);
  }
  // 103 chains are offered against a cap of 100. The first 100 get their own record and the last 3
  // share one with an empty chain. That shared record comes on top of the cap, hence 101, whereas
  // the aggregate metrics key counts within it.
  EXPECT_EQ(kMaxUpstreamKeysPerTransaction + 1, bt->backendCallCount());
  EXPECT_EQ(3u, bt->droppedUpstreamKeys());
  std::size_t emptyChain = 0;
  for (const auto* r : records(*bt, *service)) emptyChain += r->exitChain().empty() ? 1 : 0;
  EXPECT_EQ(1u, emptyChain);
}

TEST_F(BusinessTransactionTest, TransactionAndBackendLetGoOfEachOtherInEitherOrder) {
  auto service = backend("inventory", 42);
  {
    auto bt = make("Checkout", 5);
    bt->addExitCall(*service, metrics::READ, -1, {}, true);
    // READ on a backend with an id makes two records at once, one over all categories and one for
    // READ.
    ASSERT_EQ(2u, records(*bt, *service).size());
    ASSERT_EQ(1u, service->transactionCount());
  }
  // The transaction went first and took itself off the backend's list. Left there, it would be a
  // dangling entry when the backend is destroyed or updated later.
  EXPECT_EQ(0u, service->transactionCount());

  auto bt = make("Checkout", 5);
  bt->addExitCall(*service, metrics::READ, -1, {}, true);
  service.reset();  // the backend erases the transaction's records
  EXPECT_EQ(0u, bt->backendCallCount());
}

// ---- process snapshots ----

TEST_F(BusinessTransactionTest, ProcessSnapshotCallsAreCountedAndReported) {
  auto bt = make("Checkout", 5);
  bt->recordResponseTime(50);  // no process snapshot running
  // Only calls recorded while this flag is up are counted for the process snapshot, so the 50 ms
  // before it appear in neither the count nor the total.
  state_.snapshotManager().processSnapshotInProgress_ = true;
  bt->recordResponseTime(300);
  bt->recordResponseTime(300);
  bt->recordResponseTime(400);
  state_.snapshotManager().processSnapshotInProgress_ = false;

  ProcessSnapshotBTCalls calls;
  bt->reportProcessSnapshotCalls(calls);
  EXPECT_EQ(5, calls.btid());
  EXPECT_EQ(3, calls.count());
  EXPECT_EQ(1000, calls.totaltime());
  // 300 + 300 + 400 = 1000 ms over 3 calls, and the integer division drops the rest of 333.3.
  EXPECT_EQ(333, calls.avgresptime());
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "business transaction Checkout was called 3 times (total time=1000ms) during process "
                          "snapshot"));
  // Reporting also resets both counters, so the next process snapshot starts from zero and no call
  // is reported twice.
  EXPECT_EQ(0, bt->processSnapshotCallCount());
  EXPECT_EQ(0, bt->processSnapshotTotalTimeMs());

  ProcessSnapshotBTCalls none;
  bt->reportProcessSnapshotCalls(none);  // nothing counted: nothing written, no division
  // The count field stays absent rather than being written as 0, so a reader of the message can
  // see that the transaction was not called.
  EXPECT_FALSE(none.has_count());
}

}  // namespace
}  // namespace agent
}  // namespace zent
