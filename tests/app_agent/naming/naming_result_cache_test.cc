/*
 * Holds a cache of naming results to the behaviour of plain rule evaluation: the same name and
 * exclusion, the same reads of the request and the same log lines. Each comparison names one
 * request through evaluateNamingRules and through the cache, with separate request doubles that
 * record what was asked. Results belong to one owner and one published rule set, and a change of
 * either empties the cache. Only namings that depend on path and method alone are kept. The last
 * fixture repeats the check through the agent, where new configuration or a new state must show in
 * the very next name.
 */
#include "app_agent/naming/naming_result_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Config.pb.h"
#include "agent/log.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "support/app_agent_operations_fixture.h"
#include "support/capturing_logger.h"
#include "support/map_request_accessor.h"
#include "support/naming_rule_builders.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::MapRequestAccessor;
using namespace testing::naming;

const char kWeb[] = "NODEJS_WEB";
const auto kInclude = pbc::TxCustomRule::INCLUDE;
const auto kExclude = pbc::TxCustomRule::EXCLUDE;
using Values = std::unordered_map<std::string, std::string>;

// Makes a new rules object on each call, even from equal rules. The cache goes by the object, so a
// test has to reuse the returned pointer to get a hit.
std::shared_ptr<const NamingRules> publish(const pbc::RuleArr& array, Logger& logger) {
  return std::make_shared<const NamingRules>(std::make_shared<const pbc::RuleArr>(array), &logger);
}

// With n = 1, "/a/b" is named "/a".
pbc::HttpAutoDiscovery firstSegments(int n) {
  pbc::HttpAutoDiscovery h;
  *h.mutable_parturisegments() = segments(Segments::FIRST, n);
  return h;
}

// Works on its own copy of the discovery, so one base can be used for several rules.
pbc::HttpAutoDiscovery withNaming(pbc::HttpAutoDiscovery h, const pbc::HttpSplitOnReqData& naming) {
  *h.mutable_namingconfiguration() = naming;
  return h;
}

pbc::HttpSplitOnReqData bySegments(Segments::Type type, int n) {
  pbc::HttpSplitOnReqData d;
  *d.mutable_segments() = segments(type, n);
  return d;
}

pbc::MatchCondition methodCondition(pbc::HttpMethod method) {
  auto c = httpCondition();
  c.mutable_httpmatch()->set_httpmethod(method);
  return c;
}

// A request whose accessor answers the path and the method as given, with
// nothing at all for a value given as null (no entry in the answer), and
// the MapRequestAccessor's answers for everything else; with methodThrows,
// asking for the method throws (as a request whose getter throws).
struct Request {
  const char* path;
  const char* method;
  // Null adds no header at all, so a rule that reads it gets the double's answer for an absent
  // one.
  const char* tenant;
  bool methodThrows = false;
};

// The lambda holds a copy of the double, while the tests read asked() from the one they passed in.
// This works only as long as copies share their record of calls.
RequestDataAccessor accessorOf(const Request& r, MapRequestAccessor& counted) {
  // A null path or method is set as an empty text here; the entry is taken out of the answer
  // later, in the lambda.
  counted.path(r.path != nullptr ? r.path : "").method(r.method != nullptr ? r.method : "");
  if (r.tenant != nullptr) counted.header("x-tenant", r.tenant);
  const bool noPath = r.path == nullptr;
  const bool noMethod = r.method == nullptr;
  const bool methodThrows = r.methodThrows;
  return [counted, noPath, noMethod, methodThrows](const char* category, const char* key) -> Values {
    // The double is asked before anything throws or is erased, so a failed read still appears in
    // the record.
    Values values = counted(category, key);
    if (methodThrows && std::string(key) == "METHOD") throw std::runtime_error("method gone");
    // Leaves the answer without the entry, which differs from an entry with an empty value; the
    // request list below has both.
    if ((noPath && std::string(key) == "PATH") || (noMethod && std::string(key) == "METHOD")) values.erase(key);
    return values;
  };
}

using Asked = std::vector<std::pair<std::string, std::string>>;

// The pairs asked for, each once, in the order first asked.
Asked firstAsks(const Asked& asked) {
  Asked out;
  for (const auto& pair : asked) {
    // A linear search is enough for the few values a naming reads, and it keeps the order of first
    // asking.
    if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(pair);
  }
  return out;
}

// The same request lent as a RequestDataSource (as the binding lends its
// accessor): single values through value(), both kinds of calls counted.
class LentRequest final : public RequestDataSource {
 public:
  explicit LentRequest(RequestDataAccessor request) : request_(std::move(request)) {}
  RequestValues values(const char* category, const char* name) override {
    ++mapCalls;
    return request_(category, name);
  }
  bool value(const char* category, const char* name, std::string& out) override {
    ++valueCalls;
    // Goes to the wrapped accessor directly and not through values(), so a single read does not
    // raise mapCalls.
    return request_.value(category, name, out);
  }
  int mapCalls = 0;
  int valueCalls = 0;

 private:
  RequestDataAccessor request_;
};

class NamingResultCacheTest : public ::testing::Test {
 protected:
  // With TRACE on, results are not served from the cache, so the level is set to DEBUG to let the
  // tests see hits.
  NamingResultCacheTest() { logger_.setMinLevel(LogLevel::DEBUG); }

  struct Outcome {
    std::string name;
    bool excluded;
    bool operator==(const Outcome& o) const { return name == o.name && excluded == o.excluded; }
  };

  Outcome cached(const std::shared_ptr<const NamingRules>& rules, const RequestDataAccessor& accessor,
                 const std::string& type = kWeb, const std::shared_ptr<int>& owner = nullptr) {
    // Both fields start with values a successful naming has to replace: a call that left the flag
    // alone would read as excluded.
    Outcome out{"unset", true};
    // Without an owner argument the fixture's own is used, so consecutive calls share the cached
    // results.
    out.name = cache_.name(logger_, filters_, accessor, owner ? owner : owner_, rules, type, out.excluded);
    return out;
  }
  Outcome uncached(const std::shared_ptr<const NamingRules>& rules, const RequestDataAccessor& accessor,
                   const std::string& type = kWeb) {
    Outcome out{"unset", true};
    out.name = evaluateNamingRules(logger_, filters_, accessor, rules.get(), type, out.excluded);
    return out;
  }
  Outcome cachedPath(const std::shared_ptr<const NamingRules>& rules, const std::string& path) {
    MapRequestAccessor r;
    r.path(path);
    return cached(rules, r.accessor());
  }

  CapturingLogger logger_;
  // Takes the logger in its initialiser, so it has to be declared after it.
  DataFilterSet filters_{logger_};
  // Stands where the agent state would be. Only the identity of the object counts; the number in
  // it merely tells the owners apart for the reader.
  std::shared_ptr<int> owner_ = std::make_shared<int>(1);
  NamingResultCache cache_;
};

// Every rule set against every request, each named twice (the second time
// from the cache where it may be): always what the evaluation gives, after
// reading of the request what the evaluation reads, in the same order (the
// method only where the evaluation reads it, every value at most once).
TEST_F(NamingResultCacheTest, SameResultsAsTheEvaluation) {
  const auto api = uriCondition(text(StringMatchCondition::STARTS_WITH, "/api"));
  const auto admin = uriCondition(text(StringMatchCondition::STARTS_WITH, "/admin"));
  const auto regex = uriCondition(text(StringMatchCondition::MATCHES_REGEX, "^/api/v[0-9]+/orders/\\d+$"));
  const auto tenant = equals("x-tenant");
  const auto acme = equals("acme");
  const auto page = equals("page");
  auto tenantHeader = httpCondition();
  addItem(tenantHeader.mutable_httpmatch()->mutable_headers(), &tenant, &acme);
  auto pageParameter = httpCondition();
  // The null leaves out the value condition, so only the name of the parameter is given.
  addItem(pageParameter.mutable_httpmatch()->mutable_parameters(), &page, nullptr);
  pbc::HttpSplitOnReqData cookie;
  cookie.set_cookiename("sid");
  const pbc::HttpAutoDiscovery nothing;
  const auto fallback = discoveryRule({discovery(kWeb, firstSegments(2))});

  struct Set {
    const char* label;
    std::vector<pbc::Rule> rules;
    bool pathOnly;  // remembered (path and method only)
  };
  // Whether results are kept depends on what the rules for the type may read, not on the single
  // request. With "cookie action", a path outside /api is named by the fallback from its path
  // alone, yet nothing is kept. "Other type only" is kept although its rule reads a header,
  // because that rule does not apply to the type asked for.
  const Set sets[] = {
      {"full URI", {discoveryRule({discovery(kWeb, fullUri())})}, true},
      {"first segments", {fallback}, true},
      {"custom uri rules and exclude",
       {customRule("NoAdmin", kWeb, kExclude, {admin}), customRule("Orders", kWeb, kInclude, {regex}),
        customRule("Api", kWeb, kInclude, {api}), fallback},
       true},
      {"method action", {customRule("Api", kWeb, kInclude, {api}, {splitAction(byMethod())}), fallback}, true},
      {"segments action (empty path names '/')",
       {customRule("Seg", kWeb, kInclude, {httpCondition()}, {splitAction(bySegments(Segments::FIRST, 1))}),
        customRule("Api", kWeb, kInclude, {api, methodCondition(pbc::POST)},
                   {splitAction(bySegments(Segments::LAST, 1))})},
       true},
      {"method condition", {customRule("Posts", kWeb, kInclude, {methodCondition(pbc::POST)}), fallback}, true},
      {"discovery by method", {discoveryRule({discovery(kWeb, withNaming(nothing, byMethod()))})}, true},
      {"other type only", {customRule("H", "NODEJS_OTHER", kInclude, {tenantHeader})}, true},
      {"header condition", {customRule("Acme", kWeb, kInclude, {tenantHeader}), fallback}, false},
      {"parameter condition", {customRule("Paged", kWeb, kInclude, {pageParameter}), fallback}, false},
      {"header naming", {discoveryRule({discovery(kWeb, withNaming(fullUri(), byHeader("x-tenant")))})}, false},
      {"cookie action", {customRule("Api", kWeb, kInclude, {api}, {splitAction(cookie)}), fallback}, false},
  };
  // Empty and missing paths and methods stand side by side because they must not be confused. The
  // last request repeats the path and method of the one before the two throwing ones, so a result
  // already kept must not hide the exception from rules that read the method.
  const Request requests[] = {
      {"/api/v1/orders/7", "GET", "acme"}, {"/api/users", "POST", "other"}, {"/admin/x", "GET", nullptr},
      {"/shop/cart/1", "POST", "acme"},    {"", "GET", "acme"},             {nullptr, "POST", nullptr},
      {"/api/v2", nullptr, "acme"},        {"/", "", nullptr},              {"/api/users", "GET", "acme"},
      {"/shop/cart/1", "GET", "acme", true}, {"/api/users", "GET", "acme", true},
  };
  for (const Set& set : sets) {
    SCOPED_TRACE(set.label);
    const auto rules = publish(ruleArr(set.rules), logger_);
    std::uint64_t hits = 0;
    // The first round fills the cache and the second finds the results there; both must agree with
    // the evaluation.
    for (int round = 0; round < 2; ++round) {
      for (const Request& r : requests) {
        // Taken around the plain call only, so hits of the lent call further down do not count
        // towards the total.
        const auto hitsBefore = cache_.hits();
        SCOPED_TRACE(r.path != nullptr ? r.path : "(no path)");
        MapRequestAccessor a;
        MapRequestAccessor b;
        const Outcome expected = uncached(rules, accessorOf(r, a));
        EXPECT_EQ(cached(rules, accessorOf(r, b)), expected) << expected.name;
        if (set.pathOnly) {
          // The evaluation may ask for the path again for each rule, while the cache reads it
          // once. Repeats are therefore dropped from the expected list before comparing.
          EXPECT_EQ(b.asked(), firstAsks(a.asked()));
        } else {
          // Where results are not kept, the reads have to be identical, repeats included.
          EXPECT_EQ(b.asked(), a.asked());
        }
        hits += cache_.hits() - hitsBefore;
        // Lent as a source: the same outcome; a remembered one without a
        // map built.
        MapRequestAccessor c;
        // The accessor made from this object refers to it, so it has to stay alive throughout the
        // call.
        LentRequest lent(accessorOf(r, c));
        const auto hitsBeforeLent = cache_.hits();
        EXPECT_EQ(cached(rules, RequestDataAccessor::lentFrom(lent)), expected) << expected.name;
        // Checked on a hit only, because an evaluation may need whole maps.
        if (cache_.hits() > hitsBeforeLent) EXPECT_EQ(lent.mapCalls, 0);
        EXPECT_EQ(c.asked(), b.asked());
      }
      // Another type is named by its own rules.
      MapRequestAccessor a;
      MapRequestAccessor b;
      // Uses the same path and the same rules object as before, so a cache that left the type out
      // of its key would return the web name here.
      EXPECT_EQ(cached(rules, accessorOf(requests[0], b), "NODEJS_OTHER"),
                uncached(rules, accessorOf(requests[0], a), "NODEJS_OTHER"));
    }
    // Nine of the eleven requests do not throw, so two rounds must give at least nine hits. It is
    // a lower bound because a throwing request can hit as well when the rules never read its
    // method.
    if (set.pathOnly) {
      // Every request whose reads throw nothing is remembered.
      EXPECT_GE(hits, static_cast<std::size_t>(std::count_if(std::begin(requests), std::end(requests),
                                                             [](const Request& r) { return !r.methodThrows; })));
    } else {
      EXPECT_EQ(hits, 0u);
    }
  }
}

TEST_F(NamingResultCacheTest, NewRulesOrOwnerForgetTheResults) {
  const auto byFull = publish(ruleArr({discoveryRule({discovery(kWeb, fullUri())})}), logger_);
  const auto byFirst = publish(ruleArr({discoveryRule({discovery(kWeb, firstSegments(1))})}), logger_);
  EXPECT_EQ(cachedPath(byFull, "/a/b").name, "/a/b");
  EXPECT_EQ(cachedPath(byFull, "/a/b").name, "/a/b");
  EXPECT_EQ(cache_.hits(), 1u);

  EXPECT_EQ(cachedPath(byFirst, "/a/b").name, "/a");
  // The result made under the earlier rules is gone, and only the new one is held.
  EXPECT_EQ(cache_.size(), 1u);

  // Equal rules published again are new rules.
  const auto byFullAgain = publish(ruleArr({discoveryRule({discovery(kWeb, fullUri())})}), logger_);
  EXPECT_EQ(cachedPath(byFullAgain, "/a/b").name, "/a/b");
  // Still 1: the same path under equal but newly published rules was evaluated again.
  EXPECT_EQ(cache_.hits(), 1u);

  // Another owner (a new agent state), even with the same rules.
  MapRequestAccessor r;
  r.path("/a/b");
  const auto otherOwner = std::make_shared<int>(2);
  EXPECT_EQ(cached(byFullAgain, r.accessor(), kWeb, otherOwner).name, "/a/b");
  EXPECT_EQ(cache_.hits(), 1u);
  EXPECT_EQ(cache_.size(), 1u);

  // An owner that went and one made after it are never taken for each other.
  std::weak_ptr<int> gone = otherOwner;
  const auto rules = byFullAgain;
  {
    auto temporary = std::make_shared<int>(3);
    EXPECT_EQ(cached(rules, r.accessor(), kWeb, temporary).name, "/a/b");
  }
  // The previous owner is destroyed by now, and a new object could be given its address. A cache
  // that compared bare addresses would take the two for one and count a hit here.
  auto next = std::make_shared<int>(4);
  EXPECT_EQ(cached(rules, r.accessor(), kWeb, next).name, "/a/b");
  EXPECT_EQ(cache_.hits(), 1u);
}

TEST_F(NamingResultCacheTest, BoundedOldestGoesFirstAndLongKeysAreNotKept) {
  const auto rules = publish(ruleArr({discoveryRule({discovery(kWeb, fullUri())})}), logger_);
  // Makes 100 more distinct paths than fit, so "/p/0" to "/p/99" have to go.
  const std::size_t n = NamingResultCache::kCapacity + 100;
  for (std::size_t i = 0; i < n; ++i) cachedPath(rules, "/p/" + std::to_string(i));
  EXPECT_EQ(cache_.size(), NamingResultCache::kCapacity);
  EXPECT_EQ(cache_.hits(), 0u);
  // The newest are kept, the oldest went.
  EXPECT_EQ(cachedPath(rules, "/p/" + std::to_string(n - 1)).name, "/p/" + std::to_string(n - 1));
  EXPECT_EQ(cache_.hits(), 1u);
  // Evaluated again, since its entry was dropped. Storing it pushes out another one, so the size
  // stays at the capacity.
  EXPECT_EQ(cachedPath(rules, "/p/0").name, "/p/0");
  EXPECT_EQ(cache_.hits(), 1u);
  EXPECT_EQ(cache_.size(), NamingResultCache::kCapacity);

  cache_.clear();
  // The slash makes the path one character longer than the key limit by itself.
  const std::string longPath = "/" + std::string(NamingResultCache::kKeyLimit, 'x');
  EXPECT_EQ(cachedPath(rules, longPath).name, longPath);
  EXPECT_EQ(cachedPath(rules, longPath).name, longPath);
  EXPECT_EQ(cache_.size(), 0u);
  // Clearing drops the results but not the hit counter, so this is the hit from before.
  EXPECT_EQ(cache_.hits(), 1u);

  cache_.clear();
  // Entry-point types are bounded too; the ones beyond are still named.
  for (std::size_t i = 0; i < NamingResultCache::kTypeLimit + 4; ++i) {
    MapRequestAccessor r;
    r.path("/a");
    const std::string type = "TYPE_" + std::to_string(i);
    // The rules name only the web type, so these requests are excluded. Exclusions are kept like
    // names, one for each type, until the limit of types is reached.
    EXPECT_TRUE(cached(rules, r.accessor(), type).excluded);
  }
  EXPECT_EQ(cache_.size(), NamingResultCache::kTypeLimit);
}

// What the evaluation logs above TRACE it logs every time; with TRACE on
// every TRACE line appears every time.
TEST_F(NamingResultCacheTest, LinesOfTheEvaluationStillAppear) {
  const pbc::HttpAutoDiscovery nothing;
  // The first discovery selects segment 0, which does not exist, so its name is empty; the
  // evaluation logs that and goes on to the full URI. The name itself depends on the path alone,
  // so it is the logged line that keeps it out of the cache.
  const auto rules = publish(
      ruleArr({discoveryRule({discovery(kWeb, withNaming(nothing, bySegments(Segments::SELECTED, 0))),
                              discovery(kWeb, fullUri())})}),
      logger_);
  const std::string empty = "matched, but resulted in empty name, skipping to next rule";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cachedPath(rules, "/a").name, "/a");
  EXPECT_EQ(logger_.count("rule " + withNaming(nothing, bySegments(Segments::SELECTED, 0)).ShortDebugString() +
                          " " + empty),
            3u);
  // Had the first result been kept, the second and third naming would have lost their line.
  EXPECT_EQ(cache_.size(), 0u);

  logger_.clear();
  logger_.setMinLevel(LogLevel::TRACE);
  const auto plain = publish(ruleArr({discoveryRule({discovery(kWeb, fullUri())})}), logger_);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(cachedPath(plain, "/b").name, "/b");
  EXPECT_EQ(logger_.count("property REQUEST/PATH has value /b"), 2u);
  // The same path under the same rules was evaluated twice, because a hit would have skipped the
  // TRACE lines.
  EXPECT_EQ(cache_.hits(), 0u);

  // A throwing accessor: excluded with the warning, every time.
  logger_.setMinLevel(LogLevel::DEBUG);
  const RequestDataAccessor throwing = [](const char*, const char*) -> Values {
    throw std::runtime_error("request gone");
  };
  // The exception does not leave the call. It ends as an excluded request with an empty name, and
  // a later attempt asks the request again.
  for (int i = 0; i < 2; ++i) {
    const Outcome out = cached(plain, throwing);
    EXPECT_TRUE(out.excluded);
    EXPECT_EQ(out.name, "");
  }
  EXPECT_EQ(logger_.count("Excluding business transaction since naming failed: request gone"), 2u);
  EXPECT_EQ(cache_.size(), 0u);
}

// The accessor runs JavaScript, which may name another request under other
// rules: the outer call still names by its own rules and keeps nothing it
// made before the cache was reset.
TEST_F(NamingResultCacheTest, NamingInsideTheAccessor) {
  const auto outer = publish(ruleArr({discoveryRule({discovery(kWeb, fullUri())})}), logger_);
  const auto inner = publish(ruleArr({discoveryRule({discovery(kWeb, firstSegments(1))})}), logger_);
  Outcome innerOutcome;
  // Runs in the middle of the outer naming and switches the shared cache to the inner rules, so
  // the outer call returns to a cache that no longer belongs to its rules.
  const RequestDataAccessor reentering = [&](const char*, const char* key) -> Values {
    innerOutcome = cachedPath(inner, "/x/y");
    return {{key, "/a/b"}};
  };
  EXPECT_EQ(cached(outer, reentering).name, "/a/b");
  EXPECT_EQ(innerOutcome.name, "/x");
  EXPECT_EQ(cachedPath(inner, "/x/y").name, "/x");
  // If the outer call had stored its result after the switch, "/a/b" would be found here under the
  // inner rules instead of "/a".
  EXPECT_EQ(cachedPath(inner, "/a/b").name, "/a");
}

// Through the agent: a configuration answer with new rules and a
// re-registration are seen by the next request.
class AppAgentNamingCacheTest : public testing::AppAgentOperationsTest {
 protected:
  std::string name(const std::string& path) {
    MapRequestAccessor request;
    request.path(path).method("GET");
    // Starts as true, so the agent has to write the flag; the tests look at the returned name,
    // which is empty for an excluded request.
    bool excluded = true;
    bool eum = true;
    return agent_->nameBusinessTransaction(kWebEntry, request.accessor(), excluded, eum);
  }
};

TEST_F(AppAgentNamingCacheTest, NewRulesAndNewStateAreSeen) {
  log().setMinLevel(LogLevel::DEBUG);
  EXPECT_EQ(name("/a/b"), "/a/b");
  EXPECT_EQ(name("/a/b"), "/a/b");
  // The second naming can come from the cache, yet the agent's own line must appear for both
  // requests.
  EXPECT_EQ(log().count("Named business transaction with entry point NODEJS_WEB as /a/b"), 2u);

  // The update hands over the new rules. The same path is asked again right after it, so a result
  // kept from the old rules would show at once.
  agent_->appAgentState()->updateNamingConfiguration(
      std::make_unique<NamingRuleArr>(ruleArr({discoveryRule({discovery(kWebEntry, firstSegments(1))})})),
      &delegate_);
  EXPECT_EQ(name("/a/b"), "/a");

  // The new state has to be initialised before it can name. It starts from its own configuration,
  // so the one-segment rule set on the old state no longer applies.
  agent_->resetAgentState();
  initialise(*agent_->appAgentState());
  EXPECT_EQ(name("/a/b"), "/a/b");
  agent_->appAgentState()->updateNamingConfiguration(
      std::make_unique<NamingRuleArr>(ruleArr({customRule("X", kWebEntry, kExclude, {httpCondition()}),
                                               discoveryRule({discovery(kWebEntry, fullUri())})})),
      &delegate_);
  EXPECT_EQ(name("/a/b"), "/a/b") << "a condition without parts matches nothing";
  agent_->appAgentState()->updateNamingConfiguration(
      std::make_unique<NamingRuleArr>(
          ruleArr({customRule("X", kWebEntry, kExclude, {uriCondition(equals("/a/b"))}),
                   discoveryRule({discovery(kWebEntry, fullUri())})})),
      &delegate_);
  // The same path was named just before, under rules that did not exclude it, so a leftover result
  // would return "/a/b" instead of an empty name.
  EXPECT_EQ(name("/a/b"), "");
}

}  // namespace
}  // namespace agent
}  // namespace zent
