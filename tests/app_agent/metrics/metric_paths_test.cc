// Full metric names of every family member, as they go into the
// registration request.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_agent/metrics/app_metrics.h"
#include "app_agent/metrics/backend_metrics.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "app_agent/metrics/metric_category.h"
#include "app_agent/metrics/percentile_metrics.h"
#include "app_agent/metrics/tier_metrics.h"
#include "metric_family_fixture.h"

namespace zent {
namespace agent {
namespace metrics {
namespace {

using testing::FakeBackend;
using testing::FakeBusinessTransaction;

// Matching is exact: lower case, an empty text or a trailing space all give NUM_METRIC_CATEGORIES,
// which the path tests below use for a container without a category word.
TEST(MetricCategoryTest, ParsesAndNamesExactly) {
  const struct {
    std::string text;
    MetricCategory category;
  } parses[] = {{"READ", READ},      {"WRITE", WRITE},     {"READ_WRITE", READ_WRITE}, {"MISC", MISC},
                {"read", NUM_METRIC_CATEGORIES}, {"", NUM_METRIC_CATEGORIES}, {"READ ", NUM_METRIC_CATEGORIES}};
  for (const auto& c : parses) EXPECT_EQ(c.category, parseExitCallCategory(c.text)) << c.text;

  // The categories are given as plain numbers here, so reordering the enumerators would show up as
  // a failure. Numbers outside 0 to 3, negative ones included, give an empty name.
  const struct {
    std::int32_t category;
    std::string name;
  } names[] = {{0, "READ"}, {1, "WRITE"}, {2, "READ_WRITE"}, {3, "MISC"}, {4, ""}, {-1, ""}, {17, ""}};
  for (const auto& c : names) EXPECT_EQ(c.name, exitCallCategoryName(c.category)) << c.category;
}

// The suffix is chosen by comparing the whole value, not its last digit: 1, 2 and 3 get "st", "nd"
// and "rd", while 21 gives "21th" and 0 gives "0th". These words are part of the metric name, so a
// change to them changes what is registered.
TEST(PercentileNameTest, SuffixFollowsTheWholeValue) {
  const struct {
    std::uint16_t percentile;
    std::string name;
  } cases[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {11, "11th"}, {12, "12th"},
               {13, "13th"}, {21, "21th"}, {22, "22th"}, {23, "23th"}, {0, "0th"},   {95, "95th"},
               {100, "100th"}};
  for (const auto& c : cases) EXPECT_EQ(c.name + " Percentile Response Time (ms)", percentileName(c.percentile));
}

// Runs tables of containers against expected full names. Each row builds its container from fresh
// fakes, forces registration, and looks for its name among those the registry logged as offered.
class MetricPathTest : public MetricFamilyTest {
 protected:
  // References to objects that live for one pass of the loop in check(). A factory may use them
  // while its container exists but must not keep them for a later row.
  struct Sources {
    MetricRegistry& registry;
    FakeBusinessTransaction& bt;
    FakeBackend& backend;
  };
  struct Case {
    const char* what;
    // Runs after the default backend has been filled in, so a row states just what differs from
    // it.
    std::function<void(Sources&)> setUp;  // may be empty
    std::function<std::unique_ptr<AppAgentMetrics>(Sources&)> make;
    std::string expected;  // one of the names the container registers
  };

  // One name per row is looked up and the others are ignored, so rows with the same container and
  // different endings together cover its members.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The fakes are declared before the container, so the container is destroyed first, while
      // the transaction and backend it was built from still exist.
      FakeBusinessTransaction bt(registry(), 12);
      FakeBackend backend(registry());
      // The default backend has id 42, resolves to component 31 and has exit type DB. Rows without
      // a setUp therefore expect "Exit Call:DB|To:31".
      backend.resolvedToComponent(42, 31);
      backend.exitType = "DB";
      Sources sources{registry(), bt, backend};
      // Calling an empty std::function throws, and most rows pass nullptr here.
      if (c.setUp) c.setUp(sources);
      // Offers are read back from the log, which still holds the names of earlier rows. Without
      // this a row could pass on a name that a previous container offered.
      forgetOffers();
      auto container = c.make(sources);
      // Registers without recording a value, so the tables don't depend on which record call would
      // trigger registration.
      container->ensureRegistered();
      const auto names = offeredNames();
      EXPECT_NE(std::find(names.begin(), names.end(), c.expected), names.end())
          << c.what << ": expected " << c.expected << "\n  first offered: " << (names.empty() ? "-" : names[0]);
    }
  }

  // Component id 7 is the source of "Component:7" in the expected names. The call also sets the
  // flag that lets application and tier metrics register, so it has to come before any container
  // is made.
  void SetUp() override { configure(7); }
};

// Leaving out the last argument gives a hop without "Th:" parts.
MetricPathHop hop(const std::string& component, const std::string& destination, const std::string& exitType,
                  std::vector<std::int64_t> threadTaskIds = {}) {
  return MetricPathHop{component, destination, exitType, std::move(threadTaskIds)};
}

// For a tier, -1 means no thread task and adds nothing to the path. Other ids are written as they
// are, so 0 gives "Th:0" and -3 gives "Th:-3".
TEST_F(MetricPathTest, ApplicationAndTier) {
  // The first number of an incoming call picks the form of the caller: 0 writes "From:81", 1 puts
  // "From:App:44" before it, and 2 writes "From:ExApp:44|From:ExComp:81". The row with kind 5
  // checks that an unlisted kind still registers, with no "From:" part at all.
  check({
      {"application", nullptr, [](Sources& s) { return std::make_unique<AppMetrics>(s.registry); },
       "BTM|Application Summary|Calls per Minute"},
      {"application error kinds", nullptr, [](Sources& s) { return std::make_unique<AppMetrics>(s.registry); },
       "BTM|Application Summary|Infrastructure Errors per Minute"},
      {"application slow", nullptr, [](Sources& s) { return std::make_unique<AppMetrics>(s.registry); },
       "BTM|Application Summary|Number of Very Slow Calls"},
      {"tier without id", nullptr, [](Sources& s) { return std::make_unique<TierMetrics>(s.registry, -1); },
       "BTM|Application Summary|Component:7|Calls per Minute"},
      {"tier thread task 9", nullptr, [](Sources& s) { return std::make_unique<TierMetrics>(s.registry, 9); },
       "BTM|Application Summary|Component:7|Th:9|Calls per Minute"},
      {"tier limited id -3", nullptr, [](Sources& s) { return std::make_unique<TierMetrics>(s.registry, -3); },
       "BTM|Application Summary|Component:7|Th:-3|Stall Count"},
      {"tier id 0", nullptr, [](Sources& s) { return std::make_unique<TierMetrics>(s.registry, 0); },
       "BTM|Application Summary|Component:7|Th:0|HTTP Error Codes per Minute"},
      {"incoming, same application", nullptr,
       [](Sources& s) { return std::make_unique<TierIncomingExitCallMetrics>(s.registry, 0, "HTTP", 44, "81"); },
       "BTM|Application Summary|Component:7|Exit Call:HTTP|From:81|Calls per Minute"},
      {"incoming, other application", nullptr,
       [](Sources& s) { return std::make_unique<TierIncomingExitCallMetrics>(s.registry, 1, "HTTP", 44, "81"); },
       "BTM|Application Summary|Component:7|Exit Call:HTTP|From:App:44|From:81|Calls per Minute"},
      {"incoming, federated", nullptr,
       [](Sources& s) { return std::make_unique<TierIncomingExitCallMetrics>(s.registry, 2, "HTTP", 44, "81"); },
       "BTM|Application Summary|Component:7|Exit Call:HTTP|From:ExApp:44|From:ExComp:81|Calls per Minute"},
      {"incoming, unknown kind", nullptr,
       [](Sources& s) { return std::make_unique<TierIncomingExitCallMetrics>(s.registry, 5, "JMS", 44, "81"); },
       "BTM|Application Summary|Component:7|Exit Call:JMS|Number of Slow Calls"},
  });
}

TEST_F(MetricPathTest, BusinessTransaction) {
  auto bt = [](BTMetricsKey key) {
    // The key is captured by value because the parameter of the outer lambda is gone by the time
    // check() calls the factory.
    return [key](Sources& s) { return std::make_unique<BTMetrics>(s.bt, key); };
  };
  BTMetricsKey plain;
  BTMetricsKey threadTask;
  threadTask.addId = 4;
  BTMetricsKey inApp;
  inApp.continuing = true;
  // Each hop writes its component, its thread tasks, then exit type and destination. Here that
  // gives "Component:3|Exit Call:HTTP|To:5", then "Component:5|Th:8|Th:9|Exit Call:JMS|To:7", and
  // the node's own "Component:7" closes the path.
  inApp.exitChain = {hop("3", "5", "HTTP"), hop("5", "7", "JMS", {8, 9})};
  BTMetricsKey brokenChain = inApp;
  // A hop with neither destination nor exit type writes just its component and takes the place of
  // the closing one. The path ends in "Component:6|Th:2", without "Component:7".
  brokenChain.exitChain.push_back(hop("6", "", ""));
  brokenChain.addId = 2;
  // Continuing with no hops gives the same path as the plain key.
  BTMetricsKey emptyChain;
  emptyChain.continuing = true;
  BTMetricsKey crossApp;
  crossApp.continuing = crossApp.crossApp = true;
  crossApp.appId = 44;
  // Across applications the last hop alone is used: its exit type HTTP and its component 81
  // appear, while the RMI hop and the destination "7" do not.
  crossApp.exitChain = {hop("1", "x", "RMI"), hop("81", "7", "HTTP")};
  crossApp.addId = 4;  // the cross-application path ends before the thread task
  // With no last hop to name the caller, even the component part is dropped and the metric name
  // follows "BT:12|" directly.
  BTMetricsKey crossAppNoChain = crossApp;
  crossAppNoChain.exitChain.clear();
  // Still carries appId 44 and the hop from 81, yet the expected path shows 90 and 91. Those come
  // from the transaction's federated ids, set in the row's setUp.
  BTMetricsKey federated = crossApp;
  federated.crossApp = false;
  federated.federatedApp = true;

  // No percentile configuration is parsed in these rows, so the percentile row relies on the
  // default list holding 95.
  check({
      {"plain key", nullptr, bt(plain), "BTM|BTs|BT:12|Component:7|Calls per Minute"},
      {"plain key, slow", nullptr, bt(plain), "BTM|BTs|BT:12|Component:7|Number of Slow Calls"},
      {"plain key, percentile", nullptr, bt(plain), "BTM|BTs|BT:12|Component:7|95th Percentile Response Time (ms)"},
      {"thread task", nullptr, bt(threadTask), "BTM|BTs|BT:12|Component:7|Th:4|Errors per Minute"},
      {"continuing in the application", nullptr, bt(inApp),
       "BTM|BTs|BT:12|Component:3|Exit Call:HTTP|To:5|Component:5|Th:8|Th:9|Exit Call:JMS|To:7|Component:7|"
       "Calls per Minute"},
      {"hop without destination or exit type", nullptr, bt(brokenChain),
       "BTM|BTs|BT:12|Component:3|Exit Call:HTTP|To:5|Component:5|Th:8|Th:9|Exit Call:JMS|To:7|Component:6|Th:2|"
       "Calls per Minute"},
      {"continuing, empty chain", nullptr, bt(emptyChain), "BTM|BTs|BT:12|Component:7|Calls per Minute"},
      {"cross application", nullptr, bt(crossApp),
       "BTM|BTs|BT:12|Component:7|Exit Call:HTTP|From:App:44|From:81|Calls per Minute"},
      {"cross application, empty chain", nullptr, bt(crossAppNoChain), "BTM|BTs|BT:12|Calls per Minute"},
      {"federated", [](Sources& s) { s.bt.federatedAppId = 90, s.bt.federatedCompId = 91; }, bt(federated),
       "BTM|BTs|BT:12|Component:7|Exit Call:HTTP|From:ExApp:90|From:ExComp:91|Calls per Minute"},
  });
}

// The category word goes in front of the metric name, not into the path, and a thread task stands
// between the component and the exit call.
TEST_F(MetricPathTest, ExitCall) {
  auto exitCall = [](std::int32_t category, std::vector<MetricPathHop> chain, bool includeChain,
                     std::int64_t addId) {
    // Copies everything, the chain included, since the factory runs after exitCall has returned.
    return [=](Sources& s) {
      return std::make_unique<ExitCallMetrics>(category, s.backend, s.bt, chain, includeChain, addId);
    };
  };
  const std::vector<MetricPathHop> chain = {hop("3", "7", "HTTP")};
  // When the chain's last hop is already this call, DB to 31, nothing is appended, or "Exit
  // Call:DB|To:31" would appear twice. A chain that ends at 7 gets "Component:7" and the exit call
  // added, and an open hop gets the exit call directly after its own component.
  check({
      {"read", nullptr, exitCall(READ, {}, false, -1),
       "BTM|BTs|BT:12|Component:7|Exit Call:DB|To:31|READ Errors per Minute"},
      {"write", nullptr, exitCall(WRITE, {}, false, -1),
       "BTM|BTs|BT:12|Component:7|Exit Call:DB|To:31|WRITE Calls per Minute"},
      {"read-write", nullptr, exitCall(READ_WRITE, {}, false, -1),
       "BTM|BTs|BT:12|Component:7|Exit Call:DB|To:31|READ_WRITE Average Response Time (ms)"},
      {"misc", nullptr, exitCall(MISC, {}, false, -1),
       "BTM|BTs|BT:12|Component:7|Exit Call:DB|To:31|MISC Calls per Minute"},
      {"no category", nullptr, exitCall(NUM_METRIC_CATEGORIES, {}, false, -1),
       "BTM|BTs|BT:12|Component:7|Exit Call:DB|To:31|Calls per Minute"},
      {"thread task", nullptr, exitCall(NUM_METRIC_CATEGORIES, {}, false, 9),
       "BTM|BTs|BT:12|Component:7|Th:9|Exit Call:DB|To:31|Calls per Minute"},
      {"chain left out", nullptr, exitCall(NUM_METRIC_CATEGORIES, chain, false, -1),
       "BTM|BTs|BT:12|Component:7|Exit Call:DB|To:31|Calls per Minute"},
      {"chain written", nullptr, exitCall(NUM_METRIC_CATEGORIES, chain, true, -1),
       "BTM|BTs|BT:12|Component:3|Exit Call:HTTP|To:7|Component:7|Exit Call:DB|To:31|Calls per Minute"},
      {"chain with an open hop", nullptr, exitCall(NUM_METRIC_CATEGORIES, {hop("3", "", "")}, true, -1),
       "BTM|BTs|BT:12|Component:3|Exit Call:DB|To:31|Calls per Minute"},
      {"chain already ends with this call", nullptr,
       exitCall(READ, {hop("3", "7", "HTTP"), hop("7", "31", "DB", {9})}, true, 9),
       "BTM|BTs|BT:12|Component:3|Exit Call:HTTP|To:7|Component:7|Th:9|Exit Call:DB|To:31|READ Calls per Minute"},
      {"unresolved backend", [](Sources& s) { s.backend.registered(42); },
       exitCall(NUM_METRIC_CATEGORIES, {}, false, -1),
       "BTM|BTs|BT:12|Component:7|Exit Call:DB|To:{[UNRESOLVED][42]}|Calls per Minute"},
  });
}

// BackendMetrics registers in two places: under "BTM|Backends" and as an exit call of the tier.
// The backend(WRITE) row that expects an Application Summary name checks the second.
TEST_F(MetricPathTest, BackendAndTierExitCall) {
  auto backend = [](std::int32_t category) {
    return [category](Sources& s) { return std::make_unique<BackendMetrics>(category, s.backend); };
  };
  auto tier = [](std::int32_t category, std::int64_t addId) {
    return [=](Sources& s) { return std::make_unique<TierExitCallMetrics>(category, s.backend, addId); };
  };
  // Rows using this expect "17" and "HTTP": it replaces both the default component 31 and the
  // default exit type DB.
  auto component5 = [](Sources& s) {
    s.backend.resolvedToComponent(42, 17);
    s.backend.exitType = "HTTP";
  };
  // Leaves the backend with an id but no component, so the path falls back to
  // "{[UNRESOLVED][42]}". The exit type stays DB.
  auto unresolved = [](Sources& s) { s.backend.registered(42); };
  check({
      {"component, read", component5, backend(READ), "BTM|Backends|Component:17|READ Calls per Minute"},
      {"component, no category", component5, backend(NUM_METRIC_CATEGORIES),
       "BTM|Backends|Component:17|Calls per Minute"},
      {"unresolved", unresolved, backend(NUM_METRIC_CATEGORIES),
       "BTM|Backends|Component:{[UNRESOLVED][42]}|Errors per Minute"},
      {"other application",
       [](Sources& s) {
         // The backend has both a component and a destination application, and the application
         // wins: the path says "App:3" and 17 is absent.
         s.backend.resolvedToComponent(42, 17);
         s.backend.destinationAppId = 3;
       },
       backend(NUM_METRIC_CATEGORIES), "BTM|Backends|App:3|Average Response Time (ms)"},
      {"federated application",
       [](Sources& s) {
         s.backend.registered(42);
         s.backend.backendState = BackendState::FEDERATED;
         // The number after "ExApp:" is this entity id, 8, not the backend id 42.
         s.backend.federatedEntityId = 8;
       },
       backend(MISC), "BTM|Backends|ExApp:8|MISC Calls per Minute"},
      {"backend's tier entry", component5, backend(WRITE),
       "BTM|Application Summary|Component:7|Exit Call:HTTP|To:17|WRITE Calls per Minute"},
      {"tier entry", component5, tier(NUM_METRIC_CATEGORIES, -1),
       "BTM|Application Summary|Component:7|Exit Call:HTTP|To:17|Calls per Minute"},
      {"tier entry, thread task, unresolved", unresolved, tier(WRITE, 9),
       "BTM|Application Summary|Component:7|Th:9|Exit Call:DB|To:{[UNRESOLVED][42]}|WRITE Errors per Minute"},
      {"tier entry, limited id", unresolved, tier(NUM_METRIC_CATEGORIES, -3),
       "BTM|Application Summary|Component:7|Th:-3|Exit Call:DB|To:{[UNRESOLVED][42]}|Calls per Minute"},
  });
}

// The component id is read each time a path is written.
TEST_F(MetricPathTest, ComponentIdIsReadWhenThePathIsWritten) {
  // Built while the component id is still 7. The first recordCall registers the metrics and writes
  // the path, by which time the id is 5.
  TierMetrics tier(registry(), -1);
  setComponentId(5);
  tier.recordCall(1);
  EXPECT_EQ("BTM|Application Summary|Component:5|Calls per Minute", offeredNames().at(0));
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
