/*
 * Runs category and name lookups against a filled request double, comparing each answer as a whole
 * map, and then against empty or nearly empty ones. Single lookups and listings of the same data
 * are both covered, because they treat repeated and absent entries differently.
 */
#include "support/map_request_accessor.h"

#include <gtest/gtest.h>

#include <string>

namespace zent {
namespace testing {
namespace {

using Values = MapRequestAccessor::Values;

// The test double answers as the binding's accessor does, absent values
// included, so naming tests see what the agent would see.
TEST(MapRequestAccessorTest, AnswersAsTheBindingsAccessor) {
  MapRequestAccessor r;
  r.path("/p").property("url", "/p?x=1").method("GET").header("host", "alpha:8080").header("x-a", "1");
  // Cookies are cut at the semicolon alone, so the second is stored as " b": the listing shows it,
  // while asking for B finds nothing. For the repeated x, a single lookup gives the first value,
  // 1, and the listing the last, 2. The parameter y has no equals sign and is left out of the
  // listing.
  r.cookies("a=1; b=2;c=3").parameters("x=1&x=2&y&k=v=w");
  const auto accessor = r.accessor();
  struct Case {
    const char* category;
    const char* name;
    Values want;
  };
  const Case cases[] = {
      {"REQUEST", "PATH", {{"PATH", "/p"}}},
      {"REQUEST", "url", {{"url", "/p?x=1"}}},
      {"REQUEST", "METHOD", {{"METHOD", "GET"}}},
      {"REQUEST", "HOSTNAME", {{"HOSTNAME", "alpha"}}},
      {"REQUEST", "Port", {{"Port", "8080"}}},
      {"REQUEST", "X-A", {{"X-A", "1"}}},
      {"REQUEST", "nothing", {{"nothing", "undefined"}}},
      {"HEADER", "X-A", {{"X-A", "1"}}},
      {"HEADER", "x-missing", {{"x-missing", "undefined"}}},
      {"COOKIE", "A", {{"A", "1"}}},
      {"COOKIE", "B", {{"B", ""}}},
      {"COOKIE", "c", {{"c", "3"}}},
      {"PARAMETER", "x", {{"x", "1"}}},
      {"PARAMETER", "k", {{"k", "v=w"}}},
      {"PARAMETER", "y", {{"y", ""}}},
      {"SESSION_ATTRIBUTE", "s", {{"s", ""}}},
      {"OTHER", "s", {{"s", ""}}},
      {"COOKIES", "", {{"a", "1"}, {" b", "2"}, {"c", "3"}}},
      {"PARAMETERS", "", {{"x", "2"}, {"k", "v=w"}}},
      {"HEADERS", "", {{"host", "alpha:8080"}, {"x-a", "1"}, {"cookie", "a=1; b=2;c=3"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(accessor(c.category, c.name), c.want) << c.category << "/" << c.name;
  // Lookups made through the accessor are counted by the double it came from, one for each case.
  EXPECT_EQ(r.calls(), sizeof(cases) / sizeof(cases[0]));

  MapRequestAccessor bare;
  EXPECT_EQ(bare("HEADERS", ""), Values{});
  EXPECT_EQ(bare("COOKIES", ""), Values{});
  EXPECT_EQ(bare("PARAMETERS", ""), Values{});
  EXPECT_EQ(bare("HEADER", "x"), (Values{{"x", "undefined"}}));
  EXPECT_EQ(bare("REQUEST", "PATH"), (Values{{"PATH", "undefined"}}));
  // An absent path reads as "undefined", but an absent port is empty, also when a host header is
  // present without a colon.
  EXPECT_EQ(bare("REQUEST", "PORT"), (Values{{"PORT", ""}}));
  EXPECT_EQ(MapRequestAccessor().header("host", "alpha")("REQUEST", "port"), (Values{{"port", ""}}));
}

}  // namespace
}  // namespace testing
}  // namespace zent
