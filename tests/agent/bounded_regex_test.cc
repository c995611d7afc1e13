#include "agent/bounded_regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "agent/log.h"
#include "agent/log_rate_limit.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

boost::regex perl(const char* pattern, bool icase = false) {
  return boost::regex(pattern, icase ? (boost::regex::perl | boost::regex::icase) : boost::regex::perl);
}

RegexOutcome outcome(bool matched) { return matched ? RegexOutcome::kMatch : RegexOutcome::kNoMatch; }

// Within the limits every operation answers as the library does on the
// whole text.
TEST(BoundedRegexTest, OrdinaryPatternsGiveTheLibrarysAnswers) {
  struct Case {
    const char* pattern;
    bool icase;
    std::string text;
  };
  const std::string longPath = [] {
    std::string p;
    while (p.size() < 4000) p += "/api/v2/orders/12345/items?sku=ABC-123&qty=2";
    return p;
  }();
  const Case cases[] = {
      {"api", false, "/shop/api/users"},
      {"^api$", false, "/shop/api/users"},
      {"API", true, "/api"},
      {"^/api/v[0-9]+/orders/(\\d+)$", false, "/api/v2/orders/42"},
      {"^/api/v[0-9]+/orders/(\\d+)$", false, "/api/v2/orders/42/x"},
      {"(\\d+)-(\\d+)", false, "x12-34y"},
      {"(a)(x)?b", false, "ab"},
      {"\\bcart\\b", false, "cart/item"},
      {"(?<=/)items", false, "/items"},
      {"x*", false, "abc"},
      {"", false, ""},
      {"^$", false, ""},
      {".*password.*", true, "DB_PASSWORD"},
      {"^\\D+$", true, "ABC"},
      {"\xC9", true, "\xE9"},
      {"sku=([A-Z]+)-(\\d+)&qty=2$", false, longPath},
      {"[^/]+$", false, "/a/b/c/last-segment"},
      {"\\d{3}-\\d{2}-\\d{4}", false, longPath + "123-45-6789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + std::string(" on ") + c.text.substr(0, 40));
    const boost::regex r = perl(c.pattern, c.icase);
    EXPECT_EQ(boundedSearch(r, c.text), outcome(boost::regex_search(c.text, r)));

    boost::smatch want;
    std::vector<RegexGroup> groups;
    const bool whole = boost::regex_match(c.text, want, r);
    ASSERT_EQ(boundedMatch(r, c.text, groups), outcome(whole));
    if (whole) {
      ASSERT_EQ(groups.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(groups[i].matched, want[i].matched) << i;
        if (want[i].matched) {
          EXPECT_EQ(c.text.substr(groups[i].offset, groups[i].length), want[i].str()) << i;
        }
      }
    }

    std::string replaced = "stale";
    const bool any = boost::regex_search(c.text, r);
    EXPECT_EQ(boundedReplace(r, c.text, "<*>", replaced), outcome(any));
    EXPECT_EQ(replaced, boost::regex_replace(c.text, r, "<*>", boost::regex_constants::format_literal));
  }
}

// A text longer than the limit is not searched, whatever the pattern; one of
// exactly the limit is.
TEST(BoundedRegexTest, LengthLimitAtTheBoundary) {
  const boost::regex last = perl("a$");
  const boost::regex any = perl("a");
  for (const std::size_t size : {kRegexTextLimit, kRegexTextLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'a');
    const RegexOutcome want = size <= kRegexTextLimit ? RegexOutcome::kMatch : RegexOutcome::kGaveUp;
    EXPECT_EQ(boundedSearch(last, text), want);
    EXPECT_EQ(boundedSearch(any, text), want);
    std::vector<RegexGroup> groups;
    EXPECT_EQ(boundedMatch(perl("a+"), text, groups), want);
    std::string out;
    EXPECT_EQ(boundedReplace(last, text, "b", out), want);
    if (want == RegexOutcome::kMatch) {
      EXPECT_EQ(out, std::string(size - 1, 'a') + "b");
    }
  }
}

// Patterns that backtrack without end on a path that almost matches give up
// within the budget at every length up to the limit, while the plain pattern
// of the same shape answers on the same path; past the limit both give up.
TEST(BoundedRegexTest, BacktrackingPatternsGiveUpWithinTheBudget) {
  struct Case {
    const char* hard;
    const char* plain;
    const char* prefix;
  };
  const Case cases[] = {{"^/(a+)+$", "^/a+$", "/"},
                        {"^/api/(\\w+/?)*$", "^/api/[\\w/]*$", "/api/"},
                        {"(x+x+)+y", "^x+y", ""}};
  for (const auto& c : cases) {
    for (const std::size_t kib : {1, 4, 8, 16}) {
      SCOPED_TRACE(c.hard + std::string(" at ") + std::to_string(kib) + " KiB");
      const std::string prefix = c.prefix;
      const std::string text = prefix + std::string(kib * 1024 - prefix.size() - 1, c.prefix[0] ? 'a' : 'x') + "!";
      EXPECT_EQ(boundedSearch(perl(c.hard), text), RegexOutcome::kGaveUp);
      EXPECT_EQ(boundedSearch(perl(c.plain), text),
                text.size() <= kRegexTextLimit ? RegexOutcome::kNoMatch : RegexOutcome::kGaveUp);
      std::vector<RegexGroup> groups;
      EXPECT_EQ(boundedMatch(perl(c.hard), text, groups), RegexOutcome::kGaveUp);
      std::string out;
      EXPECT_EQ(boundedReplace(perl(c.hard), text, "*", out), RegexOutcome::kGaveUp);
    }
  }
  // The budget is what stops them: a search of the same text with a larger
  // budget goes on past it.
  const std::string text = "/" + std::string(30, 'a') + "!";
  EXPECT_EQ(boundedSearchWithBudget(perl("^/(a+)+$"), text, kRegexStepBudget), RegexOutcome::kGaveUp);
  EXPECT_EQ(boundedSearchWithBudget(perl("^/(a+)+$"), "/aaaa!", kRegexStepBudget), RegexOutcome::kNoMatch);
  EXPECT_EQ(boundedSearchWithBudget(perl("^/a+$"), "/aaaa", 3), RegexOutcome::kGaveUp);
  EXPECT_EQ(boundedSearchWithBudget(perl("^/a+$"), "/aaaa", 100), RegexOutcome::kMatch);
}

// One budget serves a whole replacement, however many matches it makes.
TEST(BoundedRegexTest, ReplacementSharesOneBudget) {
  std::string text;
  while (text.size() < 2048) text += "k=v;";
  std::string out;
  EXPECT_EQ(boundedReplace(perl("(?:k|v)(?=[=;])"), text, "*", out), RegexOutcome::kMatch);
  // Each match here is cheap; all of them together are not.
  const std::string dense(kRegexTextLimit, 'k');
  EXPECT_EQ(boundedReplace(perl("k(?=k{0,40})"), dense, "*", out), RegexOutcome::kGaveUp);
}

// The searches of one operation share its steps on top of each one's own:
// once they are spent every further search of the operation gives up at
// once, with one warning; an operation opened inside it has steps of its
// own, and the outer one goes on with what it had left.
TEST(BoundedRegexTest, SearchesOfOneOperationShareItsSteps) {
  testing::CapturingLogger logger;
  LogRateLimit warnings;
  const boost::regex hard = perl("^/(a+)+$");
  const boost::regex plain = perl("^/a+$");
  const std::string text = "/" + std::string(1000, 'a') + "!";
  const std::string matching = "/" + std::string(1000, 'a');
  const auto spentWarnings = [&] { return logger.countContaining("used up the"); };
  {
    RegexOperation operation(logger, warnings, "the test", 3 * kRegexStepBudget + 10);
    // Each backtracking search gives up on its own steps; the operation pays
    // for them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(boundedSearch(hard, text), RegexOutcome::kGaveUp);
    EXPECT_FALSE(operation.spent());
    EXPECT_EQ(operation.left(), 10u);
    EXPECT_FALSE(regexOperationSpent());
    // A search that needs more than what is left ends the operation.
    EXPECT_EQ(boundedSearch(plain, matching), RegexOutcome::kGaveUp);
    EXPECT_TRUE(operation.spent());
    EXPECT_TRUE(regexOperationSpent());
    {
      RegexOperation inner(logger, warnings, "the inner test", 5000);
      EXPECT_FALSE(regexOperationSpent());
      EXPECT_EQ(boundedSearch(plain, matching), RegexOutcome::kMatch);
      EXPECT_LT(inner.left(), 5000u);
    }
    // Everything after gives up at once, cheap or not.
    EXPECT_TRUE(regexOperationSpent());
    std::vector<RegexGroup> groups;
    std::string out;
    EXPECT_EQ(boundedSearch(plain, "/a"), RegexOutcome::kGaveUp);
    EXPECT_EQ(boundedMatch(plain, "/a", groups), RegexOutcome::kGaveUp);
    EXPECT_EQ(boundedReplace(plain, "/a", "*", out), RegexOutcome::kGaveUp);
    EXPECT_EQ(spentWarnings(), 1u);
    EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::WARN,
                           "Regular expressions of the test used up the 150010 steps one operation may take on "
                           "outside text; its remaining searches give up (their conditions do not hold, "
                           "sensitive-data filters mask)"));
  }
  // Closed: searches have their own steps again.
  EXPECT_FALSE(regexOperationSpent());
  EXPECT_EQ(boundedSearch(plain, matching), RegexOutcome::kMatch);
  {
    // The default budget covers a few searches that give up.
    RegexOperation operation(logger, warnings, "the test");
    int searched = 0;
    for (int i = 0; i < 100 && !operation.spent(); ++i, ++searched) boundedSearch(hard, text);
    EXPECT_EQ(searched, static_cast<int>(kRegexOperationBudget / kRegexStepBudget));
  }
  EXPECT_EQ(spentWarnings(), 2u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
