/*
 * Checks how an HTTP request is matched and turned into a transaction name: match conditions, path
 * segments, the choice of the request value to name by, and its lookup through an accessor. Tables
 * hold one small case per rule, and most fill a protobuf message through a function, then compile
 * it or build a namer from it. The in-memory request records what it was asked for, which lets
 * tests prove that a failed step ends the reading. The later tests also follow the log, where
 * values pass the data filters although the returned name keeps the real value.
 */
#include "app_agent/naming/business_transaction_namer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Config.pb.h"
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

using T = Segments::Type;

// FIRST and LAST give a path with a leading slash, while SELECTED joins the chosen segments
// without any slash.
TEST(BusinessTransactionNamerTest, JoinUriSegmentsTable) {
  struct Case {
    T type;
    int num;
    // The numbers live as long as the table they are written in. Copying a Case would not copy
    // them, since an initializer_list doesn't own its elements.
    std::initializer_list<int> selected;
    const char* path;
    const char* want;
  };
  // Empty segments don't count, so "a//b/" has two and FIRST 1 gives "/a". A negative or too large
  // count takes all segments, and 0 gives "/". SELECTED counts from 1, keeps the listed order and
  // repeats duplicates: {3, 1} of "/a/b/c" is "ca". Numbers out of range are skipped, so {-1, 3,
  // 7} of "/a//b/c/" leaves "c".
  const Case cases[] = {
      {Segments::FIRST, 2, {}, "/a/b/c", "/a/b"},
      {Segments::FIRST, 3, {}, "/a/b/c", "/a/b/c"},
      {Segments::FIRST, 5, {}, "/a/b/c", "/a/b/c"},
      {Segments::FIRST, 0, {}, "/a/b/c", "/"},
      {Segments::FIRST, -1, {}, "/a/b/c", "/a/b/c"},
      {Segments::FIRST, 1, {}, "a//b/", "/a"},
      {Segments::FIRST, 2, {}, "/", "/"},
      {Segments::FIRST, 2, {}, "", "/"},
      {Segments::LAST, 1, {}, "/a/b/c/", "/c"},
      {Segments::LAST, 2, {}, "//a//b", "/a/b"},
      {Segments::LAST, 3, {}, "/a/b/c", "/a/b/c"},
      {Segments::LAST, 9, {}, "/a/b/c", "/a/b/c"},
      {Segments::LAST, -2, {}, "/a/b/c", "/a/b/c"},
      {Segments::LAST, 0, {}, "/a/b/c", "/"},
      {Segments::LAST, 1, {}, "/", "/"},
      {Segments::LAST, 1, {}, "", "/"},
      {Segments::SELECTED, 0, {3, 1}, "/a/b/c", "ca"},
      {Segments::SELECTED, 0, {1, 3}, "/a/b/c", "ac"},
      {Segments::SELECTED, 0, {2, 2}, "/a/b/c", "bb"},
      {Segments::SELECTED, 0, {0, 4}, "/a/b/c", ""},
      {Segments::SELECTED, 0, {-1, 3, 7}, "/a//b/c/", "c"},
      {Segments::SELECTED, 0, {}, "/a/b/c", ""},
      {Segments::SELECTED, 0, {1}, "/", ""},
      {Segments::SELECTED, 0, {1}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BusinessTransactionNamer::joinUriSegments(segments(c.type, c.num, c.selected), c.path), c.want)
        << "type " << c.type << " num " << c.num << " path '" << c.path << "'";
  }
  const auto parts = BusinessTransactionNamer::splitUriSegments("//a//bc/");
  // The pieces are views that own no text, so the path they came from has to outlive them; a
  // literal does.
  EXPECT_EQ(parts, (std::vector<std::string_view>{"a", "bc"}));
}

// A request with everything the HTTP match conditions read.
MapRequestAccessor fullRequest() {
  MapRequestAccessor r;
  // The host header supplies both the host name "h" and the port "9090". The tenant name occurs as
  // a header and as a parameter with different values, so reading the wrong source would show.
  r.path("/api").method("POST").header("host", "h:9090").header("x-tenant", "acme");
  r.parameters("x-tenant=1&q=v").cookies("sid=abc");
  return r;
}

TEST(BusinessTransactionNamerTest, MatchHttpTable) {
  CapturingLogger logger;
  using pbc::HttpMatch;
  struct Case {
    const char* label;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*fill)(pbc::MatchCondition&);
    bool want;
  };
  // All parts that are set must hold, but a condition with none set fails instead of matching
  // everything.
  const Case cases[] = {
      {"empty HttpMatch", [](pbc::MatchCondition&) {}, false},
      {"not HTTP", [](pbc::MatchCondition& c) {
         // The URI would fit, so the false result comes from the type alone.
         c.set_type(pbc::MatchCondition::GENERIC);
         *c.mutable_httpmatch()->mutable_uri() = equals("/api");
       }, false},
      {"uri", [](pbc::MatchCondition& c) { *c.mutable_httpmatch()->mutable_uri() = equals("/api"); }, true},
      {"uri fails", [](pbc::MatchCondition& c) { *c.mutable_httpmatch()->mutable_uri() = equals("/API"); }, false},
      {"uri isNot", [](pbc::MatchCondition& c) {
         *c.mutable_httpmatch()->mutable_uri() = text(StringMatchCondition::EQUALS, "/x", true);
       }, true},
      {"method", [](pbc::MatchCondition& c) { c.mutable_httpmatch()->set_httpmethod(pbc::POST); }, true},
      {"method other", [](pbc::MatchCondition& c) { c.mutable_httpmatch()->set_httpmethod(pbc::GET); }, false},
      {"port", [](pbc::MatchCondition& c) { *c.mutable_httpmatch()->mutable_port() = equals("9090"); }, true},
      {"host", [](pbc::MatchCondition& c) { *c.mutable_httpmatch()->mutable_hostname() = equals("h"); }, true},
      {"host case", [](pbc::MatchCondition& c) { *c.mutable_httpmatch()->mutable_hostname() = equals("H"); }, false},
      {"uri and method", [](pbc::MatchCondition& c) {
         *c.mutable_httpmatch()->mutable_uri() = equals("/api");
         c.mutable_httpmatch()->set_httpmethod(pbc::POST);
       }, true},
      {"uri ok, port fails", [](pbc::MatchCondition& c) {
         *c.mutable_httpmatch()->mutable_uri() = equals("/api");
         *c.mutable_httpmatch()->mutable_port() = equals("8080");
       }, false},
      {"header name ignores case", [](pbc::MatchCondition& c) {
         // The request spells this name in lower case; header names match regardless of case.
         const auto name = equals("X-Tenant");
         addItem(c.mutable_httpmatch()->mutable_headers(), &name, nullptr);
       }, true},
      {"header value ignores case", [](pbc::MatchCondition& c) {
         const auto name = equals("x-tenant");
         // Header values are compared without case as well, unlike the host name and URI above.
         const auto value = equals("ACME");
         addItem(c.mutable_httpmatch()->mutable_headers(), &name, &value);
       }, true},
      {"parameter name is exact", [](pbc::MatchCondition& c) {
         // Parameter names are compared exactly, so this spelling misses the request's "x-tenant".
         const auto name = equals("X-Tenant");
         addItem(c.mutable_httpmatch()->mutable_parameters(), &name, nullptr);
       }, false},
      {"parameter present, any value", [](pbc::MatchCondition& c) {
         // A null value condition means that the name's presence is enough.
         const auto name = equals("x-tenant");
         addItem(c.mutable_httpmatch()->mutable_parameters(), &name, nullptr);
       }, true},
      {"parameter value only", [](pbc::MatchCondition& c) {
         // With no name condition, an entry under any name may supply the value; here it is q=v.
         const auto value = equals("v");
         addItem(c.mutable_httpmatch()->mutable_parameters(), nullptr, &value);
       }, true},
      {"name and value must be one entry", [](pbc::MatchCondition& c) {
         // The request has the name "q" and the value "1", but in separate entries (q=v and
         // x-tenant=1), so no single entry meets both.
         const auto name = equals("q");
         const auto value = equals("1");
         addItem(c.mutable_httpmatch()->mutable_parameters(), &name, &value);
       }, false},
      {"every item needs an entry", [](pbc::MatchCondition& c) {
         const auto a = equals("q");
         // Items are joined by "and": "q" is present, yet the missing second name fails the
         // condition.
         const auto b = equals("absent");
         addItem(c.mutable_httpmatch()->mutable_parameters(), &a, nullptr);
         addItem(c.mutable_httpmatch()->mutable_parameters(), &b, nullptr);
       }, false},
      {"cookie", [](pbc::MatchCondition& c) {
         const auto name = equals("sid");
         const auto value = equals("abc");
         addItem(c.mutable_httpmatch()->mutable_cookies(), &name, &value);
       }, true},
      {"item with nothing set", [](pbc::MatchCondition& c) {
         // An item without name or value accepts any entry, but there has to be one; the request's
         // "sid" cookie serves here.
         addItem(c.mutable_httpmatch()->mutable_cookies(), nullptr, nullptr);
       }, true},
      {"all parts", [](pbc::MatchCondition& c) {
         auto* h = c.mutable_httpmatch();
         *h->mutable_uri() = text(StringMatchCondition::MATCHES_REGEX, "^/a");
         h->set_httpmethod(pbc::POST);
         *h->mutable_port() = equals("9090");
         *h->mutable_hostname() = equals("h");
         const auto q = equals("q");
         const auto sid = equals("sid");
         const auto tenant = equals("X-TENANT");
         addItem(h->mutable_parameters(), &q, nullptr);
         addItem(h->mutable_cookies(), &sid, nullptr);
         addItem(h->mutable_headers(), &tenant, nullptr);
       }, true},
  };
  for (const Case& c : cases) {
    // Starts each row as an HTTP condition, so only the row that tests another type has to change
    // it.
    auto condition = httpCondition();
    c.fill(condition);
    const CompiledMatchCondition compiled(condition, &logger);
    const auto request = fullRequest();
    EXPECT_EQ(BusinessTransactionNamer::matchHttp(compiled, request.accessor()), c.want) << c.label;
  }
}

TEST(BusinessTransactionNamerTest, MatchHttpFirstFailingPartDecidesAndMissingValuesFail) {
  CapturingLogger logger;
  {
    // The port fails, so the headers are never read.
    auto condition = uriCondition(equals("/api"));
    *condition.mutable_httpmatch()->mutable_port() = equals("8080");
    // Would accept any non-empty header name, so skipping the headers is due to the order of the
    // checks and not to this item.
    const auto any = text(StringMatchCondition::IS_NOT_EMPTY, "");
    addItem(condition.mutable_httpmatch()->mutable_headers(), &any, nullptr);
    const auto request = fullRequest();
    EXPECT_FALSE(BusinessTransactionNamer::matchHttp(CompiledMatchCondition(condition, &logger), request.accessor()));
    // Must be fatal, because the next line reads the second entry. A third entry would mean that
    // reading went on after the port failed.
    ASSERT_EQ(request.asked().size(), 2u);
    EXPECT_EQ(request.asked()[1], (std::pair<std::string, std::string>{"REQUEST", "PORT"}));
  }
  {
    // The method compares case-sensitively.
    auto condition = httpCondition();
    condition.mutable_httpmatch()->set_httpmethod(pbc::POST);
    MapRequestAccessor request;
    request.method("post");
    EXPECT_FALSE(BusinessTransactionNamer::matchHttp(CompiledMatchCondition(condition, &logger), request.accessor()));
  }
  {
    // An empty path, a host without port, no cookies: each test fails, even
    // against a condition every text satisfies.
    const auto anything = text(StringMatchCondition::EQUALS, "x", true);
    // "Not equal to x" accepts any other text, so the failures below come from the values being
    // empty or absent.
    MapRequestAccessor request;
    request.path("").header("host", "h");
    auto uri = uriCondition(anything);
    auto port = httpCondition();
    *port.mutable_httpmatch()->mutable_port() = anything;
    auto cookie = httpCondition();
    // The same empty item matched in the table above, where the request had a cookie; without one
    // there is no entry to accept.
    addItem(cookie.mutable_httpmatch()->mutable_cookies(), nullptr, nullptr);
    for (const auto& condition : {uri, port, cookie}) {
      EXPECT_FALSE(BusinessTransactionNamer::matchHttp(CompiledMatchCondition(condition, &logger), request.accessor()))
          << condition.ShortDebugString();
    }
  }
}

TEST(BusinessTransactionNamerTest, KeyPrioritiesOfRequiredKeysAndNameFromUri) {
  CapturingLogger logger;
  struct Case {
    const char* label;
    void (*fill)(pbc::HttpSplitOnReqData&);
    // True when the configuration selects nothing to name by, in which case requiredNamingKeys
    // leaves the list empty.
    bool noKey;
    NamingKey key;
    const char* name;
  };
  // Values are looked up by the key's name alone, without its category. Each option has a
  // different value, so the resulting name reveals which one was used.
  const NamingValues values = {{"PATH", "/api/users"}, {"METHOD", "GET"},      {"x-tenant", "acme"},
                               {"sid", "abc"},         {"cart", "c1"},         {"q", "v"}};
  // Method comes first, then segments, header and cookie, with session attribute and parameter
  // behind them. A method flag set to false counts as not chosen.
  const Case cases[] = {
      {"nothing", [](pbc::HttpSplitOnReqData&) {}, true, {}, ""},
      {"method", [](pbc::HttpSplitOnReqData& d) { d.set_usehttpmethod(true); }, false, {"REQUEST", "METHOD"}, "GET"},
      {"segments", [](pbc::HttpSplitOnReqData& d) { *d.mutable_segments() = segments(Segments::LAST, 1); }, false,
       {"REQUEST", "PATH"}, "/users"},
      {"header", [](pbc::HttpSplitOnReqData& d) { d.set_headername("x-tenant"); }, false, {"HEADER", "x-tenant"},
       "acme"},
      {"cookie", [](pbc::HttpSplitOnReqData& d) { d.set_cookiename("sid"); }, false, {"COOKIE", "sid"}, "abc"},
      {"session", [](pbc::HttpSplitOnReqData& d) { d.set_sessionattributename("cart"); }, false,
       {"SESSION_ATTRIBUTE", "cart"}, "c1"},
      {"parameter", [](pbc::HttpSplitOnReqData& d) { d.set_parametername("q"); }, false, {"PARAMETER", "q"}, "v"},
      {"method false names by nothing", [](pbc::HttpSplitOnReqData& d) { d.set_usehttpmethod(false); }, true, {}, ""},
      // Several options: the key asked for is the key named by.
      {"method over segments", [](pbc::HttpSplitOnReqData& d) {
         d.set_usehttpmethod(true);
         *d.mutable_segments() = segments(Segments::FIRST, 1);
       }, false, {"REQUEST", "METHOD"}, "GET"},
      {"segments over header", [](pbc::HttpSplitOnReqData& d) {
         // The header is set first, yet the path wins: priority doesn't depend on the order of the
         // setters. FIRST 1 of "/api/users" gives "/api".
         d.set_headername("x-tenant");
         *d.mutable_segments() = segments(Segments::FIRST, 1);
       }, false, {"REQUEST", "PATH"}, "/api"},
      {"header over parameter", [](pbc::HttpSplitOnReqData& d) {
         d.set_parametername("q");
         d.set_headername("x-tenant");
       }, false, {"HEADER", "x-tenant"}, "acme"},
      {"cookie over session and parameter", [](pbc::HttpSplitOnReqData& d) {
         // Three options are set from lowest to highest priority, and still just the cookie's key
         // is required.
         d.set_parametername("q");
         d.set_sessionattributename("cart");
         d.set_cookiename("sid");
       }, false, {"COOKIE", "sid"}, "abc"},
  };
  for (const Case& c : cases) {
    pbc::HttpSplitOnReqData config;
    c.fill(config);
    const BusinessTransactionNamer namer(logger, config);
    NamingKeys keys;
    EXPECT_EQ(namer.requiredNamingKeys(keys), c.noKey) << c.label;
    // One key at most, however many options are set; asking for more would make a request
    // unsatisfiable over a value that is never used.
    EXPECT_EQ(keys, c.noKey ? NamingKeys{} : NamingKeys{c.key}) << c.label;
    EXPECT_EQ(namer.nameFromUri("NODEJS_WEB", values), c.name) << c.label;
    // Without any values the name is empty for each configuration, including those that require a
    // key.
    EXPECT_EQ(namer.nameFromUri("NODEJS_WEB", NamingValues{}), "") << c.label;
  }
  EXPECT_TRUE(logger.lines().empty());
}

TEST(BusinessTransactionNamerTest, ResolveNamingKeys) {
  CapturingLogger logger;
  DataFilterSet filters(logger);
  ASSERT_TRUE(filters.reset(R"({"dataFilters":[{"appliesTo":"http-cookies","matchPattern":"sid"}]})"));
  // Drops whatever installing the filters logged, so later checks see only lines from naming.
  logger.clear();
  MapRequestAccessor request;
  // "x-empty" is present with an empty value, which has to be told apart from a header that is
  // absent.
  request.path("/api/users").method("GET").cookies("sid=secret").header("x-empty", "");
  const auto accessor = request.accessor();

  // Not an HTTP split on request data: nothing is read.
  pbc::Action pojo;
  pojo.set_type(pbc::Action::POJO_SPLIT);
  pbc::Action noRequestData;
  noRequestData.set_type(pbc::Action::HTTP_SPLIT);
  // Creates the HTTP split but no request data inside it, so there is nothing to name by.
  noRequestData.mutable_httpsplit();
  for (const auto& action : {pojo, noRequestData}) {
    EXPECT_EQ(BusinessTransactionNamer::resolveNamingKeys(logger, filters, action, accessor, "NODEJS_WEB"), "");
  }
  // Has to come before the first successful lookup, because the request counts calls across all
  // uses of its accessor.
  EXPECT_EQ(request.calls(), 0u);

  EXPECT_EQ(BusinessTransactionNamer::resolveNamingKeys(logger, filters, splitAction(byMethod()), accessor, "NODEJS_WEB"),
            "GET");
  pbc::HttpSplitOnReqData last;
  *last.mutable_segments() = segments(Segments::LAST, 1);
  // Reads the whole path "/api/users" and reduces it to its last segment.
  EXPECT_EQ(BusinessTransactionNamer::resolveNamingKeys(logger, filters, splitAction(last), accessor, "NODEJS_WEB"),
            "/users");

  // A filtered cookie names by its value but shows "****" in the log line.
  pbc::HttpSplitOnReqData cookie;
  cookie.set_cookiename("sid");
  logger.clear();
  EXPECT_EQ(BusinessTransactionNamer::resolveNamingKeys(logger, filters, splitAction(cookie), accessor, "NODEJS_WEB"),
            "secret");
  EXPECT_TRUE(logger.has("agent", LogLevel::TRACE, "requiring key COOKIE/sid for naming"));
  EXPECT_TRUE(logger.has("agent", LogLevel::TRACE, "value associated with key is '****'"));
  // The unmasked value must not turn up in any other captured line either.
  EXPECT_FALSE(logger.contains("secret"));

  // An empty value counts as present: an empty part, no unsatisfiable line.
  logger.clear();
  EXPECT_EQ(BusinessTransactionNamer::resolveNamingKeys(logger, filters, splitAction(byHeader("x-empty")), accessor,
                                                        "NODEJS_WEB"),
            "");
  EXPECT_TRUE(logger.has("agent", LogLevel::TRACE, "value associated with key is ''"));
  EXPECT_FALSE(logger.contains("unsatisfiable"));

  // An accessor that does not answer the key leaves the action unsatisfiable.
  logger.clear();
  // Answers every lookup with a key nobody asked for, so the required header is missing from the
  // reply and not merely empty.
  const RequestDataAccessor silent = [](const char*, const char*) {
    return std::unordered_map<std::string, std::string>{{"other", "x"}};
  };
  EXPECT_EQ(BusinessTransactionNamer::resolveNamingKeys(logger, filters, splitAction(byHeader("x-tenant")), silent,
                                                        "NODEJS_WEB"),
            "");
  EXPECT_TRUE(logger.has("agent", LogLevel::TRACE, "value associated with key is ''"));
  // The value line reads '' for an empty and for a missing value alike; only this line tells them
  // apart in the log.
  EXPECT_TRUE(logger.has("agent", LogLevel::TRACE, "unsatisfiable action requiring 1 keys, only 0 keys found"));
}

TEST(BusinessTransactionNamerTest, LogTextOfValuesPassesTheirCategoryFilter) {
  CapturingLogger logger;
  DataFilterSet filters(logger);
  // One filter for each category, so a value that is masked or changed below shows which filter
  // applied. The raw string leaves the backslashes to the JSON, where "\\d+" becomes the pattern
  // \d+.
  ASSERT_TRUE(filters.reset(R"({"dataFilters":[
      {"appliesTo":"http-headers","matchPattern":"auth"},
      {"appliesTo":"http-params","matchPattern":"token"},
      {"appliesTo":"http-session-key","matchPattern":"user"}],
    "urlFilters":[{"delimiter":"/","segment":"2","matchPattern":"\\d+"}]})"));
  // The pattern "auth" is found inside "authorization". The filter tests the name, but it is the
  // value that gets masked.
  EXPECT_EQ(namingValueLogText(filters, {"HEADER", "authorization"}, "Bearer x"), "****");
  // A value that no filter masks still has its line break written as \x0A, so it can't start a new
  // log line.
  EXPECT_EQ(namingValueLogText(filters, {"HEADER", "x-tenant"}, "acme\n"), "acme\\x0A");
  EXPECT_EQ(namingValueLogText(filters, {"PARAMETER", "token"}, "t"), "****");
  EXPECT_EQ(namingValueLogText(filters, {"SESSION_ATTRIBUTE", "user"}, "u"), "****");
  EXPECT_EQ(namingValueLogText(filters, {"REQUEST", "METHOD"}, "GET"), "GET");
  // Checks only that the number in the path is not logged unchanged, without fixing what replaces
  // it.
  EXPECT_NE(namingValueLogText(filters, {"REQUEST", "PATH"}, "/users/1234"), "/users/1234");
  // The path has no digits for the URL filter to find, so the shortening from 300 characters is
  // due to the length limit.
  EXPECT_EQ(namingValueLogText(filters, {"REQUEST", "PATH"}, std::string(300, 'a')).size(), kOutsideTextLogLimit);
}

}  // namespace
}  // namespace agent
}  // namespace zent
