/*
 * Checks how a set of naming rules turns one request into a transaction name or an exclusion.
 * Tests build protobuf rules with small builder helpers, wrap them in NamingRules and run them
 * against a fake request, mostly through the fixture's evaluate(); the result is a name plus an
 * excluded flag. Rules are tried in array order: a matching custom rule settles the outcome, and
 * automatic discovery names what the custom rules before it passed over. A shared capturing logger
 * lets the tests also pin the wording and level of log lines, so tests that look at several
 * evaluations clear it in between.
 */
#include "app_agent/naming/naming_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Config.pb.h"
#include "agent/bounded_regex.h"
#include "agent/log.h"
#include "app_agent/data_filter_set.h"
#include "support/capturing_logger.h"
#include "support/map_request_accessor.h"
#include "support/naming_rule_builders.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::MapRequestAccessor;
using namespace testing::naming;

// The entry-point type is compared exactly: the tables below use "nodejs_web" and "NODEJS_WEB "
// with a trailing space as types that must not match it.
const char kWeb[] = "NODEJS_WEB";
const auto kInclude = pbc::TxCustomRule::INCLUDE;
const auto kExclude = pbc::TxCustomRule::EXCLUDE;

// Holds the logger and the filter set that the evaluations of one test share. GoogleTest builds a
// new fixture for each test, so log lines and filters do not carry over from one test to the next.
class NamingRulesTest : public ::testing::Test {
 protected:
  // The two results of an evaluation belong together: an empty name can come with excluded true
  // (nothing named the request) or false (a rule took it but produced no text).
  struct Outcome {
    std::string name;
    bool excluded;
  };

  // Copies the array into a new NamingRules on each call, so two calls share no compiled patterns
  // or warn-once state. Tests that depend on such state build NamingRules themselves and call
  // evaluateNamingRules directly.
  Outcome evaluate(const pbc::RuleArr& array, const MapRequestAccessor& request, const std::string& type = kWeb) {
    const NamingRules rules(std::make_shared<const pbc::RuleArr>(array), &logger_);
    // Starts with values that stand out: "unset" is not a name any test expects, and true must be
    // overwritten for a case that expects the request to be kept.
    Outcome out{"unset", true};
    out.name = evaluateNamingRules(logger_, filters_, request.accessor(), &rules, type, out.excluded);
    return out;
  }
  bool traced(const std::string& text) const { return logger_.has("agent", LogLevel::TRACE, text); }

  // The expected names draw on these values: POST gives "Checkout.POST" and x-tenant gives
  // "C.acme". No cookies are set, so a rule that asks for one finds it missing unless the test
  // adds it.
  static MapRequestAccessor request(const std::string& path = "/a/b/c") {
    MapRequestAccessor r;
    r.path(path).method("POST").header("host", "h:80").header("x-tenant", "acme");
    return r;
  }

  // Must be declared before filters_, whose initializer takes it; members are initialized in
  // declaration order.
  CapturingLogger logger_;
  DataFilterSet filters_{logger_};
};

// Both forms of "no rules" exclude the request, but they differ in the log: a null rule set leaves
// a trace line, while a present but empty one is silent.
TEST_F(NamingRulesTest, NoOrEmptyRuleSetExcludes) {
  // Starts at false so that the true expected below can come only from the call.
  bool excluded = false;
  EXPECT_EQ(evaluateNamingRules(logger_, filters_, request().accessor(), nullptr, kWeb, excluded), "");
  EXPECT_TRUE(excluded);
  EXPECT_TRUE(traced("Excluding business transaction since naming config was not found"));

  // Drops the trace line of the null case; otherwise the check for an empty log at the end would
  // fail.
  logger_.clear();
  const auto out = evaluate(pbc::RuleArr(), request());
  EXPECT_TRUE(out.excluded);
  EXPECT_EQ(out.name, "");
  EXPECT_TRUE(logger_.lines().empty());
}

// Each row runs one list of rules against the same POST request for /a/b/c. Many rows end with a
// discovery rule, so that the name tells whether the custom rule decided or was passed over.
TEST_F(NamingRulesTest, CustomRuleCases) {
  // Holds for /a/b/c by its prefix, while the next condition does not hold for it. Listing them as
  // {other, api} shows that one matching condition is enough, whatever its position.
  const auto api = uriCondition(text(StringMatchCondition::STARTS_WITH, "/a"));
  const auto other = uriCondition(equals("/other"));
  // Keeps the URI criteria that match and changes just the type, so the type alone can be the
  // reason for a non-match.
  pbc::MatchCondition notHttp = api;
  notHttp.set_type(pbc::MatchCondition::EJB);
  // Would name the request if it were a custom rule, since its condition holds; the changed rule
  // type is what keeps it out.
  pbc::Rule backend = customRule("Backend", kWeb, kInclude, {api});
  backend.set_type(pbc::Rule::BACKEND);
  // This action adds no text to the name. The result is then "C" without a trailing dot, and a
  // method split placed after it is not used, or the name would be "C.POST".
  pbc::Action pojo;
  pojo.set_type(pbc::Action::POJO_SPLIT);
  // Names the request by its full path. "/a/b/c" in a row therefore means that the custom rules
  // did not apply, and an empty name despite this fallback means that one of them did.
  const auto fallback = discoveryRule({discovery(kWeb, fullUri())});

  struct Case {
    const char* label;
    std::vector<pbc::Rule> rules;
    const char* name;
    bool excluded;
  };
  // Name and action part are joined with a dot, as in "Checkout" and "POST" giving
  // "Checkout.POST". A matching rule with an empty name and no part still ends the search: the
  // name is "" with excluded false, and the fallback is not asked. With an include and an exclude
  // rule that both match, the one that comes first in the array wins.
  const Case cases[] = {
      {"method action", {customRule("Checkout", kWeb, kInclude, {api}, {splitAction(byMethod())})}, "Checkout.POST",
       false},
      {"no action", {customRule("Checkout", kWeb, kInclude, {api})}, "Checkout", false},
      {"action with empty part", {customRule("Checkout", kWeb, kInclude, {api}, {pojo})}, "Checkout", false},
      {"empty summary and part", {customRule("", kWeb, kInclude, {api}), fallback}, "", false},
      {"only the first action", {customRule("C", kWeb, kInclude, {api}, {pojo, splitAction(byMethod())})}, "C", false},
      {"a later condition matches", {customRule("C", kWeb, kInclude, {other, api})}, "C", false},
      {"no conditions", {customRule("C", kWeb, kInclude, {}), fallback}, "/a/b/c", false},
      {"conditions that are not HTTP", {customRule("C", kWeb, kInclude, {notHttp}), fallback}, "/a/b/c", false},
      {"no condition matches", {customRule("C", kWeb, kInclude, {other})}, "", true},
      {"entry-point type is exact", {customRule("C", "nodejs_web", kInclude, {api}), fallback}, "/a/b/c", false},
      {"backend rules ignored", {backend}, "", true},
      {"exclude", {customRule("X", kWeb, kExclude, {other, api}), fallback}, "", true},
      {"include before exclude", {customRule("I", kWeb, kInclude, {api}), customRule("X", kWeb, kExclude, {api})}, "I",
       false},
  };
  for (const Case& c : cases) {
    const auto out = evaluate(ruleArr(c.rules), request());
    EXPECT_EQ(out.name, c.name) << c.label;
    EXPECT_EQ(out.excluded, c.excluded) << c.label;
  }
}

// Matching does not stop at the first condition that holds: both conditions are true here, and
// each must leave its own trace line.
TEST_F(NamingRulesTest, CustomRuleLinesAndEveryConditionEvaluated) {
  const auto api = uriCondition(equals("/a/b/c"));
  // Tests the request method alone and has no URI part, so its match is independent of the path
  // condition beside it.
  const auto post = [] {
    auto c = httpCondition();
    c.mutable_httpmatch()->set_httpmethod(pbc::POST);
    return c;
  }();
  const auto rule = customRule("C", kWeb, kInclude, {api, post}, {splitAction(byHeader("x-tenant"))});
  const auto r = request();
  const auto out = evaluate(ruleArr({rule}), r);
  EXPECT_EQ(out.name, "C.acme");
  EXPECT_TRUE(traced("Match condition {" + api.ShortDebugString() + "} successfully matched"));
  EXPECT_TRUE(traced("Match condition {" + post.ShortDebugString() + "} successfully matched"));
  // The rule has a single action, yet the line is expected twice, in step with the two conditions
  // that match. A change that builds the name once per rule would alter this count.
  EXPECT_EQ(logger_.count("requiring key HEADER/x-tenant for naming"), 2u);

  logger_.clear();
  // For an exclude rule the trace line prints the inner match rule, not the whole rule, so the
  // expected text is built from txmatchrule().
  const auto exclude = customRule("X", kWeb, kExclude, {api});
  EXPECT_TRUE(evaluate(ruleArr({exclude}), r).excluded);
  EXPECT_TRUE(traced("Excluding business transaction according to the rule " +
                     exclude.txmatchrule().ShortDebugString()));
}

// Each row puts its discovery entries into one rule and evaluates it for the given path. Entries
// are tried in order until one yields a name that is not empty.
TEST_F(NamingRulesTest, AutoDiscoveryCases) {
  // Keeps the first two path segments with their slashes: /a/b/c becomes /a/b.
  auto firstTwo = [] {
    pbc::HttpAutoDiscovery h;
    *h.mutable_parturisegments() = segments(Segments::FIRST, 2);
    return h;
  };
  // Takes the discovery settings by value, so adding a naming part does not change the object the
  // caller passed in.
  auto withNaming = [](pbc::HttpAutoDiscovery h, const pbc::HttpSplitOnReqData& naming) {
    *h.mutable_namingconfiguration() = naming;
    return h;
  };
  // Gives "/c" for /a/b/c. Combined with firstTwo() the result is "/c" alone, not "/a/b./c":
  // segments in the naming part take the place of those in the URI part.
  pbc::HttpSplitOnReqData lastSegment;
  *lastSegment.mutable_segments() = segments(Segments::LAST, 1);
  // The request carries no cookie, and a missing cookie contributes nothing to the name. A missing
  // header differs: it contributes the text "undefined".
  pbc::HttpSplitOnReqData cookie;
  cookie.set_cookiename("sid");
  // Sets both ways of taking the URI. The full URI wins, so the name is "/a/b/c" and not "/a".
  auto bothUriForms = fullUri();
  *bothUriForms.mutable_parturisegments() = segments(Segments::FIRST, 1);
  // Matches the entry-point type but yields no text. For discovery an empty name means going on to
  // the next entry, unlike a custom rule, which ends the search even with an empty name.
  const pbc::HttpAutoDiscovery nothing;

  struct Case {
    const char* label;
    std::vector<pbc::AutoDiscoveryConfig> configs;
    const char* path;
    const char* name;
    bool excluded;
  };
  // Path and naming part are joined with a dot, as in "/a/b/c" and "acme" giving "/a/b/c.acme";
  // with just one of them present there is no dot. When the last entry has also given nothing, as
  // with the empty path, the request is excluded.
  const Case cases[] = {
      {"full URI", {discovery(kWeb, fullUri())}, "/a/b/c", "/a/b/c", false},
      {"first two segments", {discovery(kWeb, firstTwo())}, "/a/b/c", "/a/b", false},
      {"full URI and header", {discovery(kWeb, withNaming(fullUri(), byHeader("x-tenant")))}, "/a/b/c", "/a/b/c.acme",
       false},
      {"full URI decides over segments", {discovery(kWeb, bothUriForms)}, "/a/b/c", "/a/b/c", false},
      {"naming segments replace part segments", {discovery(kWeb, withNaming(firstTwo(), lastSegment))}, "/a/b/c", "/c",
       false},
      {"method only", {discovery(kWeb, withNaming(nothing, byMethod()))}, "/a/b/c", "POST", false},
      {"missing header reads undefined", {discovery(kWeb, withNaming(nothing, byHeader("x-missing")))}, "/a/b/c",
       "undefined", false},
      {"missing cookie skips", {discovery(kWeb, withNaming(nothing, cookie))}, "/a/b/c", "", true},
      {"missing cookie, path present", {discovery(kWeb, withNaming(fullUri(), cookie))}, "/a/b/c", "/a/b/c", false},
      {"empty path", {discovery(kWeb, fullUri()), discovery(kWeb, firstTwo())}, "", "", true},
      {"disabled", {discovery(kWeb, fullUri(), false)}, "/a/b/c", "", true},
      {"other entry-point type", {discovery("NODEJS_WEB ", fullUri())}, "/a/b/c", "", true},
      {"empty name falls through", {discovery(kWeb, nothing), discovery(kWeb, firstTwo())}, "/a/b/c", "/a/b", false},
  };
  for (const Case& c : cases) {
    const auto out = evaluate(ruleArr({discoveryRule(c.configs)}), request(c.path));
    EXPECT_EQ(out.name, c.name) << c.label;
    EXPECT_EQ(out.excluded, c.excluded) << c.label;
  }
}

// One evaluation passes through three entries, so that the lines for a missing property, for an
// empty name and for success can all be checked in one log.
TEST_F(NamingRulesTest, AutoDiscoveryLines) {
  pbc::HttpSplitOnReqData cookie;
  cookie.set_cookiename("sid");
  auto cookieOnly = pbc::HttpAutoDiscovery();
  *cookieOnly.mutable_namingconfiguration() = cookie;
  const pbc::HttpAutoDiscovery nothing;
  const auto named = [] {
    auto h = fullUri();
    *h.mutable_namingconfiguration() = byHeader("x-tenant");
    return h;
  }();
  // The entry that succeeds has to stand last. Discovery stops at the first name it gets, and
  // entries behind it would leave no lines.
  const auto rule = discoveryRule({discovery(kWeb, cookieOnly), discovery(kWeb, nothing), discovery(kWeb, named)});

  const auto out = evaluate(ruleArr({rule}), request());
  EXPECT_EQ(out.name, "/a/b/c.acme");
  EXPECT_TRUE(traced("using auto rule " + rule.txmatchrule().ShortDebugString() + " to generate name"));
  EXPECT_TRUE(traced("property COOKIE/sid required by naming rule was not found"));
  EXPECT_TRUE(traced("This naming rule will be skipped since path property was not found"));
  // This line is logged at INFO, so traced(), which looks at TRACE, cannot be used for it.
  EXPECT_TRUE(logger_.has("agent", LogLevel::INFO, "rule " + nothing.ShortDebugString() +
                                                       " matched, but resulted in empty name, skipping to next rule"));
  EXPECT_TRUE(traced("property REQUEST/PATH has value /a/b/c"));
  EXPECT_TRUE(traced("property HEADER/x-tenant has value acme"));
  EXPECT_TRUE(traced("naming succeeded with rule " + named.ShortDebugString() + ", resulting in BT name /a/b/c.acme"));
}

// Data filters change what the property trace shows but not the name: the cookie value is masked
// in that line and used as it is in the transaction name.
TEST_F(NamingRulesTest, FilteredCookieShowsMaskedInTraceButNamesByItsValue) {
  // The pattern is upper case and the cookie is "sid", so this also covers filter matching that
  // ignores case. ASSERT stops the test here if the filter is not accepted, since the masking
  // checks would then mean nothing.
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"http-cookies","matchPattern":"^SID$"}]})"));
  pbc::HttpSplitOnReqData cookie;
  cookie.set_cookiename("sid");
  auto h = fullUri();
  *h.mutable_namingconfiguration() = cookie;
  auto r = request();
  r.cookies("sid=secret-session");
  const auto out = evaluate(ruleArr({discoveryRule({discovery(kWeb, h)})}), r);
  EXPECT_EQ(out.name, "/a/b/c.secret-session");
  EXPECT_TRUE(traced("property COOKIE/sid has value ****"));
  // Looks just at lines about properties. The success line prints the resulting name, which
  // contains the cookie value by design of this case.
  for (const auto& line : logger_.lines()) {
    if (line.text.find("property") != std::string::npos) {
      EXPECT_EQ(line.text.find("secret"), std::string::npos);
    }
  }
}

// A pattern that does not compile makes its own condition fail and nothing more: other conditions
// of the same rule and later rules are still evaluated.
TEST_F(NamingRulesTest, BrokenPatternDoesNotKeepALaterRuleFromNaming) {
  const auto broken = uriCondition(text(StringMatchCondition::MATCHES_REGEX, "(unclosed"));
  // The range runs backwards, so it does not compile either; the last argument inverts the
  // condition.
  const auto brokenNot = uriCondition(text(StringMatchCondition::MATCHES_REGEX, "[z-a]", true));
  // Traced in order: "Broken" does not match, so it does not exclude; the first condition of
  // "Next" fails but its second equals the path, so the name is "Next"; "Inverted" would match too
  // but comes later.
  const auto rules = ruleArr({customRule("Broken", kWeb, kExclude, {broken}),
                              customRule("Next", kWeb, kInclude, {broken, uriCondition(equals("/a/b/c"))}),
                              customRule("Inverted", kWeb, kInclude, {brokenNot})});
  const auto out = evaluate(rules, request());
  EXPECT_FALSE(out.excluded);
  EXPECT_EQ(out.name, "Next");
  // An inverted broken pattern is no match before isNot, so it matches.
  EXPECT_EQ(evaluate(ruleArr({customRule("Inverted", kWeb, kInclude, {brokenNot})}), request()).name, "Inverted");
}

// An inverted regular expression whose search gives up (a path over the
// limit for outside text) does not hold: neither an exclude rule nor a naming
// rule takes the request for not matching.
TEST_F(NamingRulesTest, InvertedPatternThatGivesUpDoesNotHold) {
  const auto notAdmin = uriCondition(text(StringMatchCondition::MATCHES_REGEX, "^/admin", true));
  // Names by the first segment, so the long path still gets the short name "/admin" once the
  // custom rule has stepped aside.
  const auto fallback = discoveryRule({discovery(kWeb, [] {
    pbc::HttpAutoDiscovery h;
    *h.mutable_parturisegments() = segments(Segments::FIRST, 1);
    return h;
  }())});
  // 7 characters of prefix and 8192 of filler make a path of 8199 characters. It does start with
  // /admin, so an inverted condition that held for it would be plainly wrong.
  const std::string longAdmin = "/admin/" + std::string(8 * 1024, 'x');
  // Runs both rule types, because a condition that held by mistake shows differently: an exclude
  // rule would drop the request, an include rule would name it "NotAdmin".
  for (const auto type : {kExclude, kInclude}) {
    const auto rules = ruleArr({customRule("NotAdmin", kWeb, type, {notAdmin}), fallback});
    const auto out = evaluate(rules, request(longAdmin));
    EXPECT_FALSE(out.excluded) << type;
    EXPECT_EQ(out.name, "/admin") << type;
    // A short path is searched as usual.
    EXPECT_EQ(evaluate(rules, request("/shop")).name, type == kExclude ? "" : "NotAdmin");
  }
}

// The searches of one request's naming share one budget: of many rules that
// backtrack on the path only the first few are searched until they give up
// (each warning once, as it gave up on its own limits); the rest give up at
// once with one warning for the request, and discovery still names it.
TEST_F(NamingRulesTest, OneBudgetForAllTheSearchesOfARequest) {
  const auto fallback = discoveryRule({discovery(kWeb, fullUri())});
  std::vector<pbc::Rule> list;
  for (int i = 0; i < 40; ++i) {
    // The nested repetition can split a run of a's in very many ways. The index makes each pattern
    // different and demands a digit that the path lacks, so none of the 40 can match.
    const std::string pattern = "^/(a+)+" + std::to_string(i) + "$";
    list.push_back(customRule("R" + std::to_string(i), kWeb, kInclude,
                              {uriCondition(text(StringMatchCondition::MATCHES_REGEX, pattern))}));
  }
  list.push_back(fallback);
  // Built once and used for both requests, because the warn-once state of the patterns has to
  // survive the first request.
  const NamingRules rules(std::make_shared<const pbc::RuleArr>(ruleArr(list)), &logger_);
  const std::string path = "/" + std::string(1000, 'a') + "!";
  const auto searchWarnings = [&] { return logger_.countContaining("could not be searched within the limits"); };
  const auto spentWarnings = [&] { return logger_.countContaining("used up the"); };
  // The second round separates the two kinds of warning: the count per pattern stays where it was,
  // while the count per request grows to 2.
  for (std::size_t n = 1; n <= 2; ++n) {
    bool excluded = true;
    EXPECT_EQ(evaluateNamingRules(logger_, filters_, request(path).accessor(), &rules, kWeb, excluded), path);
    EXPECT_FALSE(excluded);
    // Each search may use up to kRegexStepBudget steps of the shared budget. The one in which the
    // shared budget itself ends does not count as giving up on its own limits, hence the minus
    // one: a ratio of 8 would give 7 warnings.
    EXPECT_EQ(searchWarnings(), kRegexOperationBudget / kRegexStepBudget - 1) << n;
    EXPECT_EQ(spentWarnings(), n);
  }
  EXPECT_TRUE(logger_.has("agent", LogLevel::WARN,
                          "Regular expressions of the naming rules of a request used up the " +
                              std::to_string(kRegexOperationBudget) +
                              " steps one operation may take on outside text; its remaining searches give up (their "
                              "conditions do not hold, sensitive-data filters mask)"));
}

// An exception from the accessor must not leave evaluateNamingRules: it becomes an empty name, an
// exclusion and a warning that carries the exception's text.
TEST_F(NamingRulesTest, ThrowingAccessorExcludes) {
  const NamingRules rules(std::make_shared<const pbc::RuleArr>(ruleArr({discoveryRule({discovery(kWeb, fullUri())})})),
                          &logger_);
  const RequestDataAccessor throwing = [](const char*, const char*) -> std::unordered_map<std::string, std::string> {
    throw std::runtime_error("request gone");
  };
  bool excluded = false;
  EXPECT_EQ(evaluateNamingRules(logger_, filters_, throwing, &rules, kWeb, excluded), "");
  EXPECT_TRUE(excluded);
  EXPECT_TRUE(logger_.has("agent", LogLevel::WARN, "Excluding business transaction since naming failed: request gone"));
  // A default-constructed accessor has nothing to call; it ends in the same result as one that
  // throws.
  EXPECT_EQ(evaluateNamingRules(logger_, filters_, RequestDataAccessor(), &rules, kWeb, excluded), "");
  EXPECT_TRUE(excluded);
}

// A rule set in the order the agent publishes it: custom exclude rules, then
// custom include rules, each by descending priority, then automatic discovery.
TEST_F(NamingRulesTest, PublishedOrderDecides) {
  const auto admin = uriCondition(text(StringMatchCondition::STARTS_WITH, "/admin"));
  const auto anyApi = uriCondition(text(StringMatchCondition::STARTS_WITH, "/api"));
  const auto orders = uriCondition(text(StringMatchCondition::CONTAINS, "orders"));
  // The array is already in the published order, and the evaluation simply follows it.
  const auto rules = ruleArr({
      customRule("NoAdmin", kWeb, kExclude, {admin}, {}, 9),
      customRule("Orders", kWeb, kInclude, {orders}, {splitAction(byMethod())}, 7),
      customRule("Api", kWeb, kInclude, {anyApi}, {}, 3),
      discoveryRule({discovery(kWeb, [] {
        pbc::HttpAutoDiscovery h;
        *h.mutable_parturisegments() = segments(Segments::FIRST, 1);
        return h;
      }())}),
  });
  struct Case {
    const char* path;
    const char* name;
    bool excluded;
  };
  // /admin/orders also contains "orders", but the exclude rule comes first. /api/orders/7 fits
  // both "Orders" and "Api", and the earlier one names it. /shop/cart fits no custom rule, so
  // discovery takes its first segment.
  const Case cases[] = {
      {"/admin/orders", "", true},
      {"/api/orders/7", "Orders.POST", false},
      {"/api/users", "Api", false},
      {"/shop/cart", "/shop", false},
  };
  for (const Case& c : cases) {
    const auto out = evaluate(rules, request(c.path));
    EXPECT_EQ(out.name, c.name) << c.path;
    EXPECT_EQ(out.excluded, c.excluded) << c.path;
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
