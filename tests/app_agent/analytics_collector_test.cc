// The analytics collector over the real agent state parts, sensitive-data
// filters and event builder: which transactions it collects, how it builds
// its data gatherers from the controller's configuration and gathers request
// data with them, the events it queues and the batch it hands out.

#include "app_agent/analytics_collector.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "analytics/analytics_event.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/backends/backend.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "support/analytics_samples.h"
#include "support/capturing_logger.h"
#include "support/fake_transaction_sources.h"
#include "support/test_business_transaction_context.h"

namespace zent {
namespace agent {
namespace {

namespace pb = com::corvanthine::ee::dto::pb;
using testing::CapturingLogger;
using testing::FakeRegistryServices;
using testing::TestAppAgentState;
using testing::TestBusinessTransactionContext;

// The collector takes its clock as a plain function, which cannot capture anything, so the time it
// reports lives here and is shared by all tests. The fixture's constructor sets it anew for each
// test, so a test may change it without affecting the next.
std::int64_t gNowMicros = 0;
std::int64_t testClock() { return gNowMicros; }

// A data gatherer's configuration as the controller sends it.
struct GathererConfig {
  std::int64_t id;
  // True marks the gatherer for analytics and not for APM, false the reverse. The collector is
  // expected to leave out those marked false.
  bool forAnalytics;
  bool gatherUrl;
  std::vector<std::string> parameters, cookies, headers;
};

// Asks for the session id and the session key "cart" in each gatherer, whatever the test wants, so
// that the HTTP data tests can show that the collector leaves session data empty even when the
// configuration names it.
void addGatherer(pb::ProtocolBufferDataGathererConfigs& configs, const GathererConfig& g) {
  auto* config = configs.add_httpdatagathererconfigs();
  config->mutable_parent()->set_enabledforanalytics(g.forAnalytics);
  config->mutable_parent()->set_enabledforapm(!g.forAnalytics);
  // The id belongs to a message three parents above the one that holds the two enabled flags,
  // hence the long chain.
  config->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(g.id);
  config->set_gatherurl(g.gatherUrl);
  config->set_gathersessionid(true);
  config->add_sessionkeys("cart");
  for (const auto& name : g.parameters) {
    auto* parameter = config->add_requestparameters();
    parameter->set_name(name);
    // Differs from the name on purpose: the expected results are keyed by the plain name, as "q",
    // so a collector that used the display name would give "shown q" and fail.
    parameter->set_displayname("shown " + name);
  }
  for (const auto& name : g.cookies) config->add_cookienames(name);
  for (const auto& name : g.headers) config->add_headers(name);
}

// A request whose every answer is "<name>-<n>" for the n-th question about
// that kind and name, so that a test sees which answer was kept; names in
// `missing` are left out of the answer. Records the questions.
struct CountingRequest {
  std::vector<std::pair<std::string, std::string>> asked;
  // Keyed by kind as well as name, so a name asked as a header and as a cookie is counted apart.
  std::map<std::pair<std::string, std::string>, int> times;  // by (kind, name)
  std::vector<std::string> missing;

  // The function returned points back to this object, so the request must outlive it. Two
  // accessors from one request share the counts: if the first got "q-1", the second gets "q-2" for
  // the same kind and name.
  RequestDataAccessor accessor() {
    return [this](const char* kind, const char* name) {
      asked.emplace_back(kind, name);
      std::unordered_map<std::string, std::string> answer;
      // A missing name gets an empty map, as from a request without it. The question is recorded
      // in the list but does not raise the count, because the return comes first.
      for (const auto& m : missing)
        if (m == name) return answer;
      const int n = ++times[{kind, name}];
      answer[name] = std::string(name) + "-" + std::to_string(n);
      // An extra entry nobody asked for, to show that the collector picks the asked name out of
      // the answer. It is written last, so asking for "other" itself yields "ignored" instead of a
      // numbered value.
      answer["other"] = "ignored";
      return answer;
    };
  }
};

class AnalyticsCollectorTest : public ::testing::Test {
 protected:
  // The initialisers depend on the order in which the members are declared: the logger comes
  // before the state and the filters that use it, and the state before the registry built from it.
  // Moving a declaration would hand an object that is not yet constructed to another.
  AnalyticsCollectorTest()
      : state_(std::make_shared<TestAppAgentState>(logger_)), registry_(*state_), filters_(logger_) {
    info_.appName = "Shop";
    info_.tierName = "web";
    info_.nodeName = "node-1";
    info_.agentType = "NODEJS";
    gNowMicros = 1714554187250000;  // 2024-05-01T09:03:07.250000Z
  }

  // Passes the fixture's info, filters and clock as they stand at the call, so a test that varies
  // the agent type changes the info first. The filters given here are the fixture's own, separate
  // from the state's filters, which the contexts work with.
  std::unique_ptr<AnalyticsCollector> make(bool configured = true, std::size_t maxPendingBytes =
                                                                        AnalyticsEventQueue::kDefaultMaxPendingBytes) {
    return std::make_unique<AnalyticsCollector>(state_->agentState(), info_, configured, filters_, &testClock,
                                                maxPendingBytes);
  }

  // A transaction with the controller id, slow from 300 ms, very slow from
  // 400 ms.
  std::shared_ptr<BusinessTransaction> transaction(std::int64_t id, const std::string& name = "/checkout") {
    auto record = std::make_unique<BusinessTransactionRecord>();
    record->set_internalname(name);
    record->set_entrypointtype("NODEJS_WEB");
    // As with the gatherers, the id sits several parent messages up. Zero stands for a transaction
    // that has no controller id yet.
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
    auto bt = std::make_shared<BusinessTransaction>(registry_, std::move(record), false);
    // With static limits the outcome depends on the time taken alone and not on earlier requests:
    // 120 ms is expected to be NORMAL, 350 ms SLOW and 450 ms VERY_SLOW. Tests that expect a
    // request experience rely on these numbers.
    BTRequestThresholds thresholds;
    thresholds.mutable_startingnodeslowthreshold()->set_evaluationtype("STATIC");
    thresholds.mutable_startingnodeslowthreshold()->set_staticthresholdinmillis(300);
    thresholds.mutable_startingnodeextremelyslowthreshold()->set_evaluationtype("STATIC");
    thresholds.mutable_startingnodeextremelyslowthreshold()->set_staticthresholdinmillis(400);
    bt->setThresholds(thresholds);
    bt->updateThresholdsFromStatistics();
    return bt;
  }

  // A context bound to the transaction, taking the given time.
  std::shared_ptr<TestBusinessTransactionContext> context(const std::shared_ptr<BusinessTransaction>& bt,
                                                          std::int64_t timeTaken = 120,
                                                          const std::string& header = "") {
    auto ctx = TestBusinessTransactionContext::make(header, state_);
    // A null transaction leaves the context unbound, which is how a test gets a request that
    // belongs to no transaction.
    if (bt) ctx->setBusinessTransaction(bt, {});
    ctx->setTimeTaken(timeTaken);
    return ctx;
  }

  // A collector collecting the listed transactions.
  std::unique_ptr<AnalyticsCollector> collecting(const std::vector<std::int64_t>& ids = {7}) {
    // Both steps are needed with the fixture's NODEJS agent type: the enabled flag and the id list
    // are separate conditions, and recording queues nothing unless both are met.
    auto collector = make();
    collector->setEnabled(true);
    collector->setEnabledTransactions(ids);
    return collector;
  }

  // The records recordTransaction should make for the context, before the
  // parts a test sets.
  test::AnalyticsEventParts expectedParts(const BusinessTransactionContext& ctx) {
    // The context must have a transaction bound, since its id and name are read here. The request
    // GUID comes from the context because a test cannot foresee it. Errors and exit calls stay
    // empty, and the timestamp and experience are the defaults for the fixture's clock and a fast
    // request, so tests overwrite what differs.
    test::AnalyticsEventParts parts;
    parts.transaction.timestamp = "2024-05-01T09:03:07.250000Z";
    parts.transaction.requestGUID = ctx.requestGuid();
    parts.transaction.transactionId = static_cast<std::uint64_t>(ctx.businessTransaction().getId());
    parts.transaction.transactionName = ctx.businessTransaction().getName();
    parts.transaction.transactionTime = static_cast<std::uint32_t>(ctx.getTimeTaken());
    parts.transaction.requestExperience = "NORMAL";
    parts.transaction.entryPoint = ctx.isEntryPoint();
    // The three ids are written as "-1" while the state's node identity still has its default
    // values. A test that sets them must replace the whole identity here.
    parts.identity = {"-1", "Shop", "-1", "web", "-1", "node-1"};
    // Taken from the context after it has applied its filters, so call this once the test has
    // added its data. The expected event then holds the masked values.
    parts.httpData = ctx.analyticsHttpData();
    parts.userData = ctx.analyticsUserData();
    return parts;
  }

  // One event in brackets is the whole batch. Comparing complete text catches a changed, missing
  // or surplus field anywhere in the event.
  static std::string batchOf(const test::AnalyticsEventParts& parts) {
    return "[" + buildAnalyticsEvent(parts.source()) + "]";
  }

  // A backend of the state, with the controller's record.
  std::shared_ptr<Backend> backend(BackendState backendState, std::int64_t backendId, std::int64_t componentId = 0,
                                   std::int64_t destinationAppId = 0) {
    auto info = std::make_unique<Backend::UnresolvedBackendCallInfo>();
    info->set_displayname("orders");
    info->mutable_resolutioninfo()->set_exitpointtype("HTTP");
    auto result = std::make_shared<Backend>(logger_, registry_.metricRegistry(), 1, std::move(info), false);
    // An unregistered backend with id 0 gets no update and stays as constructed, the state before
    // the controller has answered. Any other combination goes through update, as an answer would.
    if (backendState != BackendState::UNREGISTERED || backendId != 0) {
      // The answer starts as a copy of the backend's own info, so it keeps the display name and
      // exit point type and differs just in the ids added below.
      Backend::UnresolvedBackendCallInfo answer(result->info());
      if (backendId != 0) answer.mutable_parent()->set_id(backendId);
      answer.set_applicationcomponentid(componentId);
      answer.set_destinationapplicationid(destinationAppId);
      result->update(answer, backendState);
    }
    return result;
  }

  // An exit call made on the context, with its time and backend.
  static ExitCall& exitCall(BusinessTransactionContext& ctx, const std::string& type, std::int64_t timeTaken,
                            std::shared_ptr<Backend> backend = nullptr) {
    auto call = std::make_unique<ExitCall>(ctx, ExitCallKind::SYNCHRONOUS, type, type, "", false, "", -1);
    // Taken before the pointer is moved into the context. Moving the pointer does not move the
    // call, so the reference stays good while the context keeps the call, and a test can go on to
    // add an error through it.
    ExitCall& result = *call;
    call->overrideTimeTaken(timeTaken);
    if (backend) call->setBackend(std::move(backend));
    ctx.exitCallCreated(std::move(call));
    return result;
  }

  CapturingLogger logger_;
  std::shared_ptr<TestAppAgentState> state_;
  FakeRegistryServices registry_;
  AppAgentInfo info_;
  DataFilterSet filters_;
};

// The fraction has six digits or is left out altogether when zero. Time before 1970 must round
// down: plain C++ division turns -1 microsecond into second 0 with remainder -1, while the
// expected text is second -1 with 999999 microseconds.
TEST(AnalyticsTimestampTest, ExtendedUtcFormWithMicrosecondsWhenNotZero) {
  const struct {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {1714554187250000, "2024-05-01T09:03:07.250000Z"},
      {1714554187000000, "2024-05-01T09:03:07Z"},
      {1714554187000001, "2024-05-01T09:03:07.000001Z"},
      {0, "1970-01-01T00:00:00Z"},
      {951782399999999, "2000-02-28T23:59:59.999999Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, analyticsTimestamp(c.micros)) << c.micros;
}

// The fast form against the C library's calendar, from 1970 to the year
// 9999, at whole seconds and with microseconds.
TEST(AnalyticsTimestampTest, SameTextAsTheCLibraryCalendar) {
  // Valid for times from zero up, because division and remainder round towards zero. That is why
  // the negative case is checked by its literal text in the test above and not with this
  // reference.
  const auto reference = [](std::int64_t micros) {
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const int fraction = static_cast<int>(micros % 1000000);
    const int length =
        fraction != 0
            ? std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                            utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction)
            : std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                            utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return std::string(text, static_cast<std::size_t>(length));
  };
  const std::int64_t kDay = 86400LL * 1000000;
  const std::int64_t kEnd = 253402300800LL * 1000000;  // 10000-01-01
  // Edges where calendar arithmetic tends to slip: the last microsecond of a day and the first of
  // the next, the leap day of 2000, a century divisible by 400, and the first of March 2100, a
  // century year without a leap day. The end value itself is excluded because its year has five
  // digits.
  std::vector<std::int64_t> times = {0, 1, 999999, 1000000, kDay - 1, kDay, 951782400LL * 1000000 /* 2000-02-29 */,
                                     4107542400LL * 1000000 /* 2100-03-01 */, kEnd - 1, kEnd - 1000000};
  // A fixed seed gives the same times on each run, so a mismatch can be reproduced.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::int64_t micros = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(kEnd));
    // A random time falls on a whole second about once in a million, so every third one is rounded
    // down to exercise the form without a fraction as well.
    if (i % 3 == 0) micros -= micros % 1000000;
    times.push_back(micros);
  }
  for (std::int64_t micros : times) {
    // The text starts with a character of its own to show that the function appends and leaves
    // what was there alone.
    std::string text = "x";
    appendAnalyticsTimestamp(micros, text);
    // An assertion and not an expectation, so a broken calendar stops at the first wrong time
    // instead of reporting thousands.
    ASSERT_EQ("x" + reference(micros), text) << micros;
  }
}

// A writer kept from one timestamp to the next: within a second, across
// seconds both ways, at whole seconds and outside the fast form's range.
TEST(AnalyticsTimestampTest, WriterGivesTheSameTextForEachTimeInTurn) {
  const std::int64_t kEnd = 253402300800LL * 1000000;  // 10000-01-01
  // The order matters, since the writer may reuse its previous text. Going from .250001 to the
  // whole second must drop the fraction, 188 back to 187.5 must undo the second, a repeat must
  // change nothing, and after -1 or the year 10000 the next ordinary time must not build on what
  // those left behind.
  const std::int64_t times[] = {1714554187250000, 1714554187250001, 1714554187000000, 1714554187999999,
                                1714554188000000, 1714554187500000, 1714554187500000, -1,
                                1714554187500000, kEnd,             kEnd - 1,         1714554187000001,
                                0,                86399999999,      86400000000};
  AnalyticsTimestampWriter writer;
  // Unlike the appending function, write replaces the text. The long start value would show
  // through if the old length or tail were kept.
  std::string text = "left over from before, longer than any timestamp";
  for (std::int64_t micros : times) {
    writer.write(micros, text);
    EXPECT_EQ(analyticsTimestamp(micros), text) << micros;
  }
}

// The id must be listed and the endpoint configured in every case. Beyond that either the enabled
// flag or the agent type NATIVE_SDK is enough, and the type is compared with its case, so
// "native_sdk" does not stand in for the flag. The last row shows that id 0 does not pass merely
// because the other conditions hold.
TEST_F(AnalyticsCollectorTest, IsAnalyticsEnabledOverFlagsAndIds) {
  const struct {
    bool enabled;
    const char* agentType;
    bool configured;
    std::int64_t id;
    bool expected;
  } cases[] = {
      {true, "NODEJS", true, 7, true},         {false, "NODEJS", true, 7, false},
      {false, "NATIVE_SDK", true, 7, true},    {false, "native_sdk", true, 7, false},
      {true, "NATIVE_SDK", false, 7, false},   {true, "NODEJS", false, 7, false},
      {true, "NODEJS", true, 8, false},        {true, "NATIVE_SDK", true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agentType) + " enabled=" + std::to_string(c.enabled) +
                 " configured=" + std::to_string(c.configured) + " id=" + std::to_string(c.id));
    info_.agentType = c.agentType;
    auto collector = make(c.configured);
    collector->setEnabled(c.enabled);
    collector->setEnabledTransactions({7, 9});
    EXPECT_EQ(c.expected, collector->isAnalyticsEnabled(c.id));
  }
}

TEST_F(AnalyticsCollectorTest, EnabledTransactionsReplacedButNotByAnEmptyList) {
  auto collector = make();
  collector->setEnabled(true);
  collector->setEnabledTransactions({1, 2});
  // The second list replaces the first instead of adding to it, so 1 is no longer collected.
  collector->setEnabledTransactions({3});
  EXPECT_FALSE(collector->isAnalyticsEnabled(1));
  EXPECT_TRUE(collector->isAnalyticsEnabled(3));
  // An empty list leaves the previous ids in force, so it cannot serve to stop collection.
  collector->setEnabledTransactions({});
  EXPECT_TRUE(collector->isAnalyticsEnabled(3));
}

TEST_F(AnalyticsCollectorTest, DataGatherersFromTheConfiguration) {
  auto collector = make();
  pb::ProtocolBufferDataGathererConfigs configs;
  addGatherer(configs, {5, true, true, {"q", "step"}, {"sid"}, {"Accept"}});
  addGatherer(configs, {6, false, true, {"apm-only"}, {}, {}});
  addGatherer(configs, {5, true, false, {"later"}, {}, {}});  // same id: the first stays
  addGatherer(configs, {8, true, false, {}, {}, {"X-A", "X-B"}});
  configs.add_pojodatagathererconfigs();
  collector->setDataGatherers(configs);

  const auto& gatherers = collector->dataGatherers();
  // Of the five configurations two remain: 6 is for APM, the second 5 loses to the first with the
  // same id, and the POJO gatherer is not an HTTP one. The checks on 5 confirm that nothing of the
  // later duplicate was merged in, neither its parameter nor its false URL flag.
  ASSERT_EQ(2u, gatherers.size());
  const AnalyticsDataGatherer& five = gatherers.at(5);
  EXPECT_TRUE(five.gatherUrl);
  EXPECT_EQ((std::unordered_set<std::string>{"q", "step"}), five.parameterNames);
  EXPECT_EQ((std::unordered_set<std::string>{"sid"}), five.cookieNames);
  EXPECT_EQ((std::unordered_set<std::string>{"Accept"}), five.headerNames);
  const AnalyticsDataGatherer& eight = gatherers.at(8);
  EXPECT_FALSE(eight.gatherUrl);
  EXPECT_TRUE(eight.parameterNames.empty());
  EXPECT_EQ((std::unordered_set<std::string>{"X-A", "X-B"}), eight.headerNames);

  // A new configuration rebuilds them; one without HTTP gatherers leaves them.
  pb::ProtocolBufferDataGathererConfigs second;
  addGatherer(second, {9, true, false, {}, {"c"}, {}});
  collector->setDataGatherers(second);
  // Gatherers 5 and 8 are gone, since the new configuration replaces the whole set and is not
  // merged into it.
  ASSERT_EQ(1u, collector->dataGatherers().size());
  EXPECT_EQ(1u, collector->dataGatherers().count(9));
  pb::ProtocolBufferDataGathererConfigs none;
  none.add_sqldatagathererconfigs();
  collector->setDataGatherers(none);
  EXPECT_EQ(1u, collector->dataGatherers().count(9));
}

// In the first row 99 is unknown and skipped. Gatherers 1 and 2 both want the URL and "q", yet the
// URL is read once and "q" keeps its first answer, "q-1". The name "gone" is absent from the
// request and still appears, with empty text.
TEST_F(AnalyticsCollectorTest, CollectHttpData) {
  auto collector = make();
  pb::ProtocolBufferDataGathererConfigs configs;
  addGatherer(configs, {1, true, true, {"q"}, {}, {"Accept"}});
  addGatherer(configs, {2, true, true, {"q", "gone"}, {"sid"}, {}});
  addGatherer(configs, {3, true, false, {"only3"}, {}, {}});
  collector->setDataGatherers(configs);

  const struct {
    const char* name;
    std::vector<std::int64_t> ids;
    AnalyticsHttpData expected;
    std::size_t urlReads;
  } cases[] = {
      {"two gatherers with the URL", {99, 1, 2},
       {"url-1", "", "", {}, {}, {{"sid", "sid-1"}}, {{"Accept", "Accept-1"}}, {{"q", "q-1"}, {"gone", ""}}}, 1},
      {"no URL wanted", {3}, {"", "", "", {}, {}, {}, {}, {{"only3", "only3-1"}}}, 0},
      {"no gatherer kept", {4, 99}, {}, 0},
      {"none asked", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingRequest request;
    request.missing = {"gone"};
    const AnalyticsHttpData data = collector->collectHttpData(c.ids, request.accessor());
    EXPECT_EQ(c.expected.url, data.url);
    EXPECT_EQ(c.expected.parameters, data.parameters);
    EXPECT_EQ(c.expected.cookies, data.cookies);
    EXPECT_EQ(c.expected.headers, data.headers);
    // Empty although each gatherer in the configuration asks for the session id and a session key.
    EXPECT_TRUE(data.principal.empty() && data.sessionId.empty());
    EXPECT_TRUE(data.sessionObjects.empty() && data.uriPathSegments.empty());
    // Indexing the map creates a zero count for a URL that was not asked for, so the rows without
    // a URL compare against 0.
    EXPECT_EQ(c.urlReads, static_cast<std::size_t>(request.times[std::make_pair("REQUEST", "url")]));
  }
}

// The accessor runs JavaScript, which can deliver a configuration answer: the
// gathering that started keeps the gatherers it started with.
TEST_F(AnalyticsCollectorTest, NewGatherersFromInsideTheAccessorLeaveTheGatheringItsOwn) {
  auto collector = make();
  pb::ProtocolBufferDataGathererConfigs first;
  addGatherer(first, {1, true, true, {"p1", "p2", "p3"}, {"c1", "c2"}, {"h1", "h2"}});
  addGatherer(first, {2, true, false, {"p4"}, {}, {}});
  pb::ProtocolBufferDataGathererConfigs second;
  addGatherer(second, {1, true, false, {"other"}, {}, {}});
  collector->setDataGatherers(first);
  CountingRequest request;
  const RequestDataAccessor inner = request.accessor();
  int updates = 0;
  const RequestDataAccessor updating = [&](const char* kind, const char* name) {
    // Each read replaces the gatherers (new sets every time).
    collector->setDataGatherers(updates++ % 2 == 0 ? second : first);
    return inner(kind, name);
  };
  const AnalyticsHttpData data = collector->collectHttpData({1, 2}, updating);
  // One read for the URL, seven for the names of gatherer 1 and one for "p4" of gatherer 2 make
  // nine.
  EXPECT_EQ(9, updates);  // the URL, then each name of the first configuration
  EXPECT_EQ("url-1", data.url);
  EXPECT_EQ(4u, data.parameters.size());
  EXPECT_EQ(2u, data.cookies.size());
  EXPECT_EQ(2u, data.headers.size());
  collector->setDataGatherers(second);
  // The next gathering does see the new configuration: "other" is asked for, and id 2, which it no
  // longer holds, is skipped.
  EXPECT_EQ(1u, collector->collectHttpData({1, 2}, request.accessor()).parameters.count("other"));
}

TEST_F(AnalyticsCollectorTest, TraceLinesShowValuesMasked) {
  // Set on the fixture's own filters, which the collector holds, because the collector masks its
  // trace lines itself. The rules match names and not values, and the lower-case header pattern is
  // expected to match "Authorization".
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"http-params","matchPattern":"card"},
                                                {"appliesTo":"http-cookies","matchPattern":"sid"},
                                                {"appliesTo":"http-headers","matchPattern":"^authorization$"}]})"));
  auto collector = make();
  pb::ProtocolBufferDataGathererConfigs configs;
  addGatherer(configs, {1, true, true, {"card", "q"}, {"sid"}, {"Authorization"}});
  collector->setDataGatherers(configs);
  CountingRequest request;
  // Drops what the setup logged, so the checks below see just the lines of the gathering.
  logger_.clear();

  const AnalyticsHttpData data = collector->collectHttpData({1}, request.accessor());

  for (const char* raw : {"card-1", "sid-1", "Authorization-1"}) {
    EXPECT_FALSE(logger_.contains(raw)) << raw;
  }
  for (const char* line : {"parsed card: ****", "parsed sid: ****", "parsed Authorization: ****", "parsed q: q-1"}) {
    EXPECT_TRUE(logger_.has("agent", LogLevel::TRACE, line)) << line;
  }
  // The values themselves stay raw: the context masks them when it keeps them.
  EXPECT_EQ("card-1", data.parameters.at("card"));

  // With trace output off the lines must be absent altogether, masked or not.
  logger_.setMinLevel(LogLevel::DEBUG);
  logger_.clear();
  collector->collectHttpData({1}, request.accessor());
  EXPECT_FALSE(logger_.contains("parsed"));
}

TEST_F(AnalyticsCollectorTest, QueuedEventsAndTheirBatch) {
  const auto first = test::minimalAnalyticsEvent();
  const auto second = test::fullAnalyticsEvent();
  const std::string firstText = buildAnalyticsEvent(first.source());
  const std::string secondText = buildAnalyticsEvent(second.source());

  auto collector = make();
  collector->queueEvent(first.source());  // not enabled: nothing
  std::string out = "untouched";
  // With nothing pending the call returns false and leaves the caller's string as it was, so
  // callers must look at the result before using the text.
  EXPECT_FALSE(collector->takeEvents(out));
  EXPECT_EQ("untouched", out);

  collector->setEnabled(true);
  collector->queueEvent(first.source());
  collector->queueEvent(second.source());
  EXPECT_TRUE(collector->takeEvents(out));
  // The batch replaces the old content of the string and joins the events in the order queued with
  // a comma and a space. Taking it also empties the queue, which the next check confirms.
  EXPECT_EQ("[" + firstText + ", " + secondText + "]", out);
  EXPECT_EQ(0u, collector->pendingEvents());
  EXPECT_FALSE(logger_.contains("Dropped"));
}

TEST_F(AnalyticsCollectorTest, DropsLoggedOnceAtTheNextTake) {
  const auto event = test::fullAnalyticsEvent();
  const std::string text = buildAnalyticsEvent(event.source());
  // The limit is one event's length plus ten bytes. A second event needs its full length again and
  // cannot fit, so two of the three are dropped. All three are equal, so the test does not tell
  // which one stays.
  auto collector = make(true, text.size() + 10);  // room for one event
  collector->setEnabled(true);
  for (int i = 0; i < 3; ++i) collector->queueEvent(event.source());

  std::string out;
  EXPECT_TRUE(collector->takeEvents(out));
  EXPECT_EQ("[" + text + "]", out);
  // Built with the same format function as the log line, from the drop count 2 and the limit in
  // bytes. The warning appears when the events are taken, one line for both drops.
  const std::string warning =
      formatLog("Dropped %1% analytics events: the pending events exceeded %2% bytes", 2, text.size() + 10);
  EXPECT_TRUE(logger_.has("agent", LogLevel::WARN, warning));

  // The count starts again after it has been reported: a later take without drops must log
  // nothing.
  logger_.clear();
  collector->queueEvent(event.source());
  EXPECT_TRUE(collector->takeEvents(out));
  EXPECT_FALSE(logger_.contains("Dropped"));
}

// Recording follows the same conditions as isAnalyticsEnabled and in addition needs a bound
// transaction. The last row has both the flag and the native SDK type, and still nothing is queued
// without an endpoint.
TEST_F(AnalyticsCollectorTest, WhichTransactionsQualify) {
  const struct {
    const char* name;
    bool bound;
    std::int64_t id;
    bool enabled;
    const char* agentType;
    bool configured;
    bool queued;
  } cases[] = {
      {"listed, enabled", true, 7, true, "NODEJS", true, true},
      {"no transaction bound", false, 7, true, "NODEJS", true, false},
      {"not listed", true, 8, true, "NODEJS", true, false},
      {"no controller id", true, 0, true, "NODEJS", true, false},
      {"not enabled", true, 7, false, "NODEJS", true, false},
      {"native SDK, not enabled", true, 7, false, "NATIVE_SDK", true, true},
      {"no analytics endpoint", true, 7, true, "NATIVE_SDK", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    info_.agentType = c.agentType;
    auto collector = make(c.configured);
    collector->setEnabled(c.enabled);
    collector->setEnabledTransactions({7});
    auto ctx = context(c.bound ? transaction(c.id) : nullptr);
    collector->recordTransaction(*ctx);
    EXPECT_EQ(c.queued ? 1u : 0u, collector->pendingEvents());
  }
}

// The transaction record and its error records, compared whole with the
// shared builder's text for the records expected.
TEST_F(AnalyticsCollectorTest, TransactionAndErrorRecords) {
  // The code decides the kind of error record: 404 gives HTTP_ERROR_CODE, while 0 and -1 give
  // THROWABLE. The code is written as text in either case.
  struct Error {
    std::string message;
    std::int32_t code;
  };
  const struct {
    const char* name;
    std::int64_t nowMicros;
    std::int64_t timeTaken;
    std::vector<Error> errors;  // in the order reported
    const char* timestamp;
    const char* experience;
    std::vector<AnalyticsErrorRecord> records;  // newest first, as the context keeps them
  } cases[] = {
      {"fraction, normal", 1714554187250000, 120, {}, "2024-05-01T09:03:07.250000Z", "NORMAL", {}},
      {"whole second, slow", 1714554187000000, 350, {}, "2024-05-01T09:03:07Z", "SLOW", {}},
      {"very slow", 1714554187000000, 450, {}, "2024-05-01T09:03:07Z", "VERY_SLOW", {}},
      {"errors win over slowness", 1714554187000007, 450, {{"boom", 0}, {"not found", 404}, {"odd", -1}},
       "2024-05-01T09:03:07.000007Z", "ERROR",
       {{"odd", "THROWABLE", "-1"}, {"not found", "HTTP_ERROR_CODE", "404"}, {"boom", "THROWABLE", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The collector reads the clock, so the time is set before recording. The row's seven
    // microseconds must come out as ".000007", with the leading zeros.
    gNowMicros = c.nowMicros;
    auto collector = collecting();
    auto ctx = context(transaction(7), c.timeTaken);
    for (const auto& e : c.errors) ctx->reportError("", "Error", "", e.message, "", "", {}, e.code, true, false);

    collector->recordTransaction(*ctx);

    test::AnalyticsEventParts expected = expectedParts(*ctx);
    expected.transaction.timestamp = c.timestamp;
    expected.transaction.requestExperience = c.experience;
    expected.errors = c.records;
    std::string out;
    ASSERT_TRUE(collector->takeEvents(out));
    EXPECT_EQ(batchOf(expected), out);
  }
}

// The context's error count is held in 32 bits and stops at their largest
// value, while its list of errors goes on: the error records follow the list.
// A count that stopped takes 2^32 reports to reach, so the test sets it below
// the list's length directly (an explicit instantiation may name a private
// member).
struct ErrorCountMember {
  using Type = std::uint32_t BusinessTransactionContext::*;
  // Declares a function that takes the tag and returns the member pointer. It can be found through
  // its argument alone, so the tag has to be passed in the call. The template below supplies the
  // body.
  friend Type memberOf(ErrorCountMember);
};
// Carries the member pointer as a template argument, so that instantiating the template defines
// the function declared in the tag, with that pointer as its result.
template <typename Tag, typename Tag::Type Member>
struct ExposedMember {
  friend typename Tag::Type memberOf(Tag) { return Member; }
};
// Access is not checked for the names in an explicit instantiation, which makes the private member
// usable here. The member's type must match the one in the tag, so changing the count's width in
// the class stops this from compiling until the tag follows.
template struct ExposedMember<ErrorCountMember, &BusinessTransactionContext::errorCount_>;

TEST_F(AnalyticsCollectorTest, ErrorRecordsFollowTheListWhenTheCountStopped) {
  gNowMicros = 1714554187250000;
  auto collector = collecting();
  auto ctx = context(transaction(7), 450);
  // Three reports put three errors in the list. The count is then set to 1, so a collector that
  // sized its records by the count would write one record and not three.
  for (const char* message : {"first", "second", "third"}) {
    ctx->reportError("", "Error", "", message, "", "", {}, 0, true, false);
  }
  (*ctx).*memberOf(ErrorCountMember()) = 1;
  // Confirms that the write reached the member that errorCount reads; without that the test would
  // prove nothing.
  ASSERT_EQ(1u, ctx->errorCount());

  collector->recordTransaction(*ctx);

  test::AnalyticsEventParts expected = expectedParts(*ctx);
  expected.transaction.requestExperience = "ERROR";
  expected.errors = {{"third", "THROWABLE", "0"}, {"second", "THROWABLE", "0"}, {"first", "THROWABLE", "0"}};
  std::string out;
  ASSERT_TRUE(collector->takeEvents(out));
  EXPECT_EQ(batchOf(expected), out);
}

TEST_F(AnalyticsCollectorTest, TransactionFieldsFromTheContext) {
  // Equals 8589934597, which does not fit in 32 bits. Cut to 32 bits it would become 5, so the
  // whole number in the output shows that the id keeps its width.
  const std::int64_t bigId = (std::int64_t{1} << 33) + 5;
  // These are the state's filters, which the context applies as data is added, so they must be in
  // place before the calls below.
  state_->filters().reset(R"({"dataFilters":[{"appliesTo":"http-headers","matchPattern":"^authorization$"},
                                             {"appliesTo":"user-data","matchPattern":"^ssn$"}]})");
  auto collector = collecting({bigId});
  // The correlation header makes the context continue a request begun elsewhere, so it is not an
  // entry point, which is checked below.
  auto ctx = context(transaction(bigId, "/orders"), 75, "appId=5*acctguid=acct-1");
  AnalyticsHttpData http;
  http.url = "http://shop.example/orders?id=3";
  http.headers = {{"Authorization", "Bearer secret"}, {"Accept", "*/*"}};
  http.parameters = {{"id", "3"}};
  ctx->addAnalyticsHttpData(http);
  ctx->addAnalyticsUserData("ssn", AnalyticsUserDataValue::text("123"));
  ctx->addAnalyticsUserData("count", AnalyticsUserDataValue::signedInt(4));
  // Must agree with the ids in the sample identity expected below. They are set after the context
  // exists, so the event has to take them from the state when it is recorded.
  state_->agentState().nodeIdentity().applicationId = 12;
  state_->agentState().nodeIdentity().componentId = 34;
  state_->agentState().nodeIdentity().componentNodeId = 56;

  collector->recordTransaction(*ctx);

  test::AnalyticsEventParts expected = expectedParts(*ctx);
  expected.identity = test::sampleAnalyticsIdentity();
  EXPECT_FALSE(expected.transaction.entryPoint);
  EXPECT_EQ("****", expected.httpData.headers.at("Authorization"));
  // A matching user data entry is left out entirely, so just "count" remains, whereas a matching
  // header keeps its name with a masked value.
  EXPECT_EQ(1u, expected.userData.size());
  std::string out;
  ASSERT_TRUE(collector->takeEvents(out));
  EXPECT_EQ(batchOf(expected), out);
  EXPECT_NE(std::string::npos, out.find("\"transactionId\" : 8589934597,"));
  // Checks the finished text and not the expected parts, so a header value that got past the mask
  // by any path would show.
  EXPECT_EQ(std::string::npos, out.find("secret"));
}

TEST_F(AnalyticsCollectorTest, ExitCallEntities) {
  auto collector = collecting();
  auto ctx = context(transaction(7));
  struct Call {
    const char* type;
    std::int64_t timeTaken;
    std::shared_ptr<Backend> backend;
    const char* entityId;
    const char* entityType;
  };
  // A registered backend is named by its own id, 42. A resolved one is named by its component id,
  // 31, and a destination application changes just the type to APPLICATION, not the id. No
  // backend, an unregistered one or an invalid one gives empty texts, even when ids are present.
  const std::vector<Call> calls = {
      {"HTTP", 10, nullptr, "", ""},
      {"HTTP", 11, backend(BackendState::UNREGISTERED, 0), "", ""},
      {"DB", 12, backend(BackendState::REGISTERED, 42), "42", "BACKEND"},
      {"HTTP", 13, backend(BackendState::RESOLVED, 42, 31), "31", "APPLICATION_COMPONENT"},
      {"HTTP", 14, backend(BackendState::RESOLVED, 42, 31, 8), "31", "APPLICATION"},
      {"HTTP", 15, backend(BackendState::INVALID, 42, 31), "", ""},
      {"CACHE", -1, backend(BackendState::REGISTERED, 43), "43", "BACKEND"},  // not stopped: time 0
  };
  for (const auto& call : calls) exitCall(*ctx, call.type, call.timeTaken, call.backend);

  collector->recordTransaction(*ctx);

  test::AnalyticsEventParts expected = expectedParts(*ctx);
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {  // newest first, as the context keeps them
    AnalyticsExitCallRecord record;
    record.exitCallType = it->type;
    // Without the check, -1 turned into an unsigned number would be 4294967295 ms.
    record.avgResponseTimeMillis = it->timeTaken < 0 ? 0 : static_cast<std::uint32_t>(it->timeTaken);
    // Each call gets a record of its own: the HTTP calls are not merged into one with a higher
    // count.
    record.numberOfCalls = 1;
    record.customExitCallDefinitionId = "0";
    record.entityId = it->entityId;
    record.entityType = it->entityType;
    expected.exitCalls.push_back(record);
  }
  std::string out;
  ASSERT_TRUE(collector->takeEvents(out));
  EXPECT_EQ(batchOf(expected), out);
}

// The collector fills the same records again for each transaction: nothing
// of one transaction shows in the next, and a new node identity shows at once.
// The first event is a large one, after which the records are not kept; the
// case without it keeps them.
TEST_F(AnalyticsCollectorTest, NothingOfOneTransactionShowsInTheNext) {
  for (const std::size_t firstFailureLength : {std::size_t{13}, AnalyticsEventQueue::kMaxKeptBufferBytes + 1}) {
    SCOPED_TRACE(firstFailureLength);
    const std::string firstFailure(firstFailureLength, 'f');
    // The previous round left its ids in the shared state, so they are reset; otherwise the first
    // event of the second round would not show "-1".
    state_->agentState().nodeIdentity() = NodeIdentity();
    auto collector = collecting({7, 8});
    // The first transaction exceeds the second in each respect: a longer name, a slower time, two
    // errors and two exit calls with entities. Anything not cleared or shortened between them
    // would therefore surface in the second event.
    auto first = context(transaction(7, "/a-rather-long-transaction-name"), 350);
    first->reportError("", "Error", "", firstFailure, "", "", {}, 500, true, false);
    first->reportError("", "Error", "", "second failure", "", "", {}, 0, true, false);
    exitCall(*first, "HTTP", 10, backend(BackendState::RESOLVED, 42, 31, 8));
    exitCall(*first, "DB", 12, backend(BackendState::REGISTERED, 43));
    collector->recordTransaction(*first);
    test::AnalyticsEventParts firstExpected = expectedParts(*first);
    firstExpected.transaction.requestExperience = "ERROR";
    firstExpected.errors = {{"second failure", "THROWABLE", "0"}, {firstFailure, "HTTP_ERROR_CODE", "500"}};
    firstExpected.exitCalls = {{"DB", 12, 1, 0, false, false, "0", "43", "BACKEND"},
                               {"HTTP", 10, 1, 0, false, false, "0", "31", "APPLICATION"}};

    // Changed between the two recordings and before either event is taken. The first event must
    // still carry "-1", since its text is fixed when recorded, and the second must carry the new
    // ids.
    state_->agentState().nodeIdentity().applicationId = 12;
    state_->agentState().nodeIdentity().componentId = 34;
    state_->agentState().nodeIdentity().componentNodeId = 56;
    auto second = context(transaction(8, "/b"), 20);
    // No backend here, so an entity id or type left in the reused record by the first
    // transaction's calls would show.
    exitCall(*second, "CACHE", 3);
    collector->recordTransaction(*second);
    test::AnalyticsEventParts secondExpected = expectedParts(*second);
    secondExpected.identity = test::sampleAnalyticsIdentity();
    secondExpected.exitCalls = {{"CACHE", 3, 1, 0, false, false, "0", "", ""}};

    std::string out;
    ASSERT_TRUE(collector->takeEvents(out));
    EXPECT_EQ("[" + buildAnalyticsEvent(firstExpected.source()) + ", " + buildAnalyticsEvent(secondExpected.source()) +
                  "]",
              out);
  }
}

// An exit call that failed counts one error, and its error makes the whole
// request an error.
TEST_F(AnalyticsCollectorTest, FailedExitCall) {
  auto collector = collecting();
  auto ctx = context(transaction(7));
  ExitCall& call = exitCall(*ctx, "HTTP", 30, backend(BackendState::REGISTERED, 42));
  // The error is added through the reference after the context has taken over the call. It must
  // reach both places: the call's own error count and the context's list, from which the error
  // record is made.
  call.addError("", "HTTP Error", "", "upstream failed", {}, 503, true);

  collector->recordTransaction(*ctx);

  test::AnalyticsEventParts expected = expectedParts(*ctx);
  expected.transaction.requestExperience = "ERROR";
  expected.errors = {{"upstream failed", "HTTP_ERROR_CODE", "503"}};
  // The two ones are the number of calls and the number of errors. The request took 120 ms, which
  // alone would be NORMAL, so ERROR comes from the failed call.
  expected.exitCalls = {{"HTTP", 30, 1, 1, false, false, "0", "42", "BACKEND"}};
  std::string out;
  ASSERT_TRUE(collector->takeEvents(out));
  EXPECT_EQ(batchOf(expected), out);
}

}  // namespace
}  // namespace agent
}  // namespace zent
