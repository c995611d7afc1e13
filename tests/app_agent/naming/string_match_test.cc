/*
 * Checks string conditions in their two forms: matchStringCondition, which evaluates a condition
 * per call, and StringMatcher, which is built once from a condition and then reused. expectBoth()
 * runs a case through both so that they cannot drift apart. Regular expressions have three
 * outcomes, match, no match and gave up, and inversion applies to the first two only. Further
 * tests cover how many warnings a matcher logs and how DtoStringMatch texts are translated into
 * the same conditions.
 */
#include "app_agent/naming/string_match.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/bounded_regex.h"
#include "agent/log.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using Type = StringMatchCondition::Type;

// Sets isnot only when asked to, so in the other cases the field stays unset as it would in a
// message that omits it.
StringMatchCondition condition(Type type, std::initializer_list<const char*> patterns, bool isNot = false) {
  StringMatchCondition c;
  c.set_type(type);
  for (const char* p : patterns) c.add_matchstrings(p);
  if (isNot) c.set_isnot(true);
  return c;
}

// Both forms must agree on every case.
void expectBoth(const StringMatchCondition& c, const std::string& value, bool ignoreCase, bool want,
                const std::string& label) {
  // This form takes no logger, so a pattern that fails here leaves no log line; the warning tests
  // count lines from StringMatcher alone.
  EXPECT_EQ(matchStringCondition(value, c, ignoreCase), want) << label << " (per call)";
  // A new logger for each case keeps warnings of one case away from the others. It is declared
  // before the matcher that gets its address, so it is destroyed after it.
  CapturingLogger logger;
  const StringMatcher matcher(c, ignoreCase, &logger);
  EXPECT_EQ(matcher.matches(value), want) << label << " (matcher)";
}

// Rows go from plain comparisons through regular expressions and lists to empty patterns, missing
// patterns and bytes outside ASCII.
TEST(StringMatchTest, ConditionTableThroughBothForms) {
  struct Case {
    const char* label;
    StringMatchCondition condition;
    std::string value;
    bool ignoreCase;
    bool want;
  };
  // Several patterns are alternatives: {"x", "y"} accepts "y". With none at all nothing matches,
  // so the inverted condition holds. For IS_IN_LIST a pattern is split at commas without trimming:
  // "a, b" gives "a" and " b", so "b" is not found but " b" is. Empty tokens are dropped, which is
  // why "a,," or an empty list does not accept an empty value, whereas an empty pattern with
  // EQUALS does.
  const Case cases[] = {
      {"equals is case-sensitive", condition(StringMatchCondition::EQUALS, {"abc"}), "ABC", false, false},
      {"equals ignoring case", condition(StringMatchCondition::EQUALS, {"abc"}), "ABC", true, true},
      {"folded pattern too", condition(StringMatchCondition::EQUALS, {"AbC"}), "aBc", true, true},
      {"starts with, value too short", condition(StringMatchCondition::STARTS_WITH, {"/api"}), "/ap", false, false},
      {"starts with", condition(StringMatchCondition::STARTS_WITH, {"/api"}), "/api/users", false, true},
      {"ends with, value too short", condition(StringMatchCondition::ENDS_WITH, {".js"}), "js", false, false},
      {"ends with", condition(StringMatchCondition::ENDS_WITH, {".JS"}), "app.js", true, true},
      {"contains inverted", condition(StringMatchCondition::CONTAINS, {"x"}, true), "abc", false, true},
      {"contains ignoring case", condition(StringMatchCondition::CONTAINS, {"SHOP"}), "/Shop/x", true, true},
      {"regex searches", condition(StringMatchCondition::MATCHES_REGEX, {"api"}), "/shop/api/users", false, true},
      {"regex anchored by itself", condition(StringMatchCondition::MATCHES_REGEX, {"^api$"}), "/shop/api/users", false,
       false},
      {"regex case-sensitive", condition(StringMatchCondition::MATCHES_REGEX, {"API"}), "/api", false, false},
      {"regex icase", condition(StringMatchCondition::MATCHES_REGEX, {"API"}), "/api", true, true},
      {"regex second pattern", condition(StringMatchCondition::MATCHES_REGEX, {"^x", "y$"}), "ay", false, true},
      {"list tokens untrimmed", condition(StringMatchCondition::IS_IN_LIST, {"a, b"}), "b", false, false},
      {"list blank token", condition(StringMatchCondition::IS_IN_LIST, {"a, b"}), " b", false, true},
      {"list empty tokens dropped", condition(StringMatchCondition::IS_IN_LIST, {"a,,b"}), "", false, false},
      {"list trailing comma", condition(StringMatchCondition::IS_IN_LIST, {"a,"}), "", false, false},
      {"list ignoring case", condition(StringMatchCondition::IS_IN_LIST, {"GET,POST"}), "post", true, true},
      {"list never the whole text", condition(StringMatchCondition::IS_IN_LIST, {"a,b"}), "a,b", false, false},
      {"second pattern", condition(StringMatchCondition::EQUALS, {"x", "y"}), "y", false, true},
      {"not empty, empty value", condition(StringMatchCondition::IS_NOT_EMPTY, {}), "", false, false},
      {"not empty inverted", condition(StringMatchCondition::IS_NOT_EMPTY, {}, true), "", false, true},
      {"not empty ignores patterns", condition(StringMatchCondition::IS_NOT_EMPTY, {"zzz"}), "a", false, true},
      {"empty pattern equals", condition(StringMatchCondition::EQUALS, {""}), "", false, true},
      {"empty pattern equals only empty", condition(StringMatchCondition::EQUALS, {""}), "a", false, false},
      {"empty pattern starts", condition(StringMatchCondition::STARTS_WITH, {""}), "a", false, true},
      {"empty pattern ends", condition(StringMatchCondition::ENDS_WITH, {""}), "", true, true},
      {"empty pattern contained", condition(StringMatchCondition::CONTAINS, {""}), "abc", true, true},
      {"empty pattern in list", condition(StringMatchCondition::IS_IN_LIST, {""}), "", false, false},
      {"no patterns", condition(StringMatchCondition::CONTAINS, {}), "abc", false, false},
      {"no patterns inverted", condition(StringMatchCondition::EQUALS, {}, true), "abc", false, true},
      // ASCII-only folding: high bytes are compared as they are.
      {"high bytes not folded", condition(StringMatchCondition::EQUALS, {"caf\xC3\x89"}), "caf\xC3\xA9", true, false},
      {"high bytes equal", condition(StringMatchCondition::CONTAINS, {"\xC3\x89T\xC3\x89"}), "x\xC3\x89t\xC3\x89", true,
       true},
      {"high bytes in regex icase", condition(StringMatchCondition::MATCHES_REGEX, {"\xC9"}), "\xE9", true, false},
      {"0xC0 is not a letter", condition(StringMatchCondition::EQUALS, {"\xC0"}), "\xE0", true, false},
  };
  for (const auto& c : cases) expectBoth(c.condition, c.value, c.ignoreCase, c.want, c.label);
}

// Ignoring case must be left to the regular expression engine. Lower-casing the pattern text first
// would turn an escape into its opposite.
TEST(StringMatchTest, UpperCaseEscapeKeepsItsMeaningUnderIgnoreCase) {
  // "\D+" is "one or more non-digits"; lower-casing the pattern would make it "\d+".
  const auto c = condition(StringMatchCondition::MATCHES_REGEX, {"^\\D+$"});
  // The two values check both directions: with the pattern lower-cased to \d+, "ABC" would be
  // rejected and "123" accepted.
  expectBoth(c, "ABC", true, true, "non-digits");
  expectBoth(c, "123", true, false, "digits");
  // icase still folds letters of the pattern.
  expectBoth(condition(StringMatchCondition::MATCHES_REGEX, {"^[A-C]+\\d$"}), "abc1", true, true, "class folded");
}

// The warning belongs to building the matcher, not to matching, so a bad pattern on a busy path
// does not fill the log.
TEST(StringMatchTest, BadPatternMatchesNothingAndWarnsOnceWhenBuilt) {
  CapturingLogger logger;
  const auto bad = condition(StringMatchCondition::MATCHES_REGEX, {"([a-z"});
  const StringMatcher matcher(bad, false, &logger);
  // The copy must work like the source without compiling the pattern, and so warning, a second
  // time.
  const StringMatcher copy = matcher;
  // 50 rounds with the matcher, its copy and the per-call form must add nothing to the one line
  // logged at construction.
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(matcher.matches("abc"));
    EXPECT_FALSE(copy.matches("abc"));
    EXPECT_FALSE(matchStringCondition("abc", bad, false));
  }
  // ASSERT, because the next checks index into the lines and would read past the end of an empty
  // list.
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_EQ(logger.lines()[0].channel, kChannelAgent);
  EXPECT_EQ(logger.lines()[0].level, LogLevel::WARN);
  EXPECT_TRUE(logger.contains("Regular expression \"([a-z\" of a string match condition does not compile"));

  // Inverted, a bad pattern always matches; a later good pattern still counts.
  const auto badNot = condition(StringMatchCondition::MATCHES_REGEX, {"*x"}, true);
  // A pattern that does not compile counts as "no match" before inversion, so the inverted
  // condition holds. This differs from a search that gives up, which stays false even when
  // inverted.
  expectBoth(badNot, "abc", false, true, "bad pattern with isNot");
  // The broken first pattern is passed over and "b" is still found in "abc".
  expectBoth(condition(StringMatchCondition::MATCHES_REGEX, {"(", "b"}), "abc", false, true, "bad then good");

  // The pattern is outside text in the log line.
  logger.clear();
  // The pattern holds a real line feed and does not compile. The log must show it as the
  // characters \x0A, so that text from a configuration cannot start a new log line.
  const StringMatcher control(condition(StringMatchCondition::MATCHES_REGEX, {"(\n"}), false, &logger);
  EXPECT_TRUE(logger.contains("\"(\\x0A\""));
}

// Patterns with nested repetition must end within the step limit and count as not matching,
// instead of running for a very long time.
TEST(StringMatchTest, CatastrophicPatternOnLongValueGivesNoMatchAndOneWarning) {
  CapturingLogger logger;
  // Both patterns give up on the value below, yet the matcher logs one line in total, so the
  // warning is counted per matcher and not per pattern.
  const auto c = condition(StringMatchCondition::MATCHES_REGEX, {"^(a+)+$", "^(\\w+\\s?)*$"});
  // The final "!" is what makes the search costly: the a's match in full, the end anchor then
  // fails, and a backtracking search goes on to try other ways of splitting the 1000 letters.
  const std::string value = std::string(1000, 'a') + "!";
  const StringMatcher matcher(c, false, &logger);
  // Repeated searches give up again each time but stay silent after the first warning.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(matcher.matches(value));
  EXPECT_EQ(logger.lines().size(), 1u);
  EXPECT_TRUE(logger.contains("could not be searched within the limits for outside text"));
  EXPECT_FALSE(matchStringCondition(value, c, false));

  // A search that gave up decides nothing: the condition does not hold,
  // inverted or not.
  auto inverted = c;
  inverted.set_isnot(true);
  // If giving up were treated as "no match", inversion would turn it into true here, and a rule
  // would take a request it could not judge.
  EXPECT_FALSE(StringMatcher(inverted, true, &logger).matches(value));
  EXPECT_FALSE(matchStringCondition(value, inverted, true));
}

// Among several patterns a match decides whatever the others did; without
// one, any search that gave up leaves the condition false, inverted or not.
TEST(StringMatchTest, GiveUpIsNeitherMatchNorNoMatch) {
  const std::string value = std::string(1000, 'a') + "!";
  // Gives up on the value above, so each row can place it before or after a pattern with a clear
  // answer.
  const char* hard = "^(a+)+$";
  struct Case {
    const char* label;
    StringMatchCondition condition;
    bool want;
    bool wantInverted;
  };
  // The value ends in "a!", so "a!$" matches and settles the row although the pattern before it
  // gave up; inverted, that is false. With "^b" there is no match to settle it, so the give-up
  // makes both forms false. Only the last row, where nothing gave up, becomes true by inversion.
  const Case cases[] = {
      {"gave up alone", condition(StringMatchCondition::MATCHES_REGEX, {hard}), false, false},
      {"gave up, other pattern does not match", condition(StringMatchCondition::MATCHES_REGEX, {hard, "^b"}), false,
       false},
      {"gave up, other pattern matches", condition(StringMatchCondition::MATCHES_REGEX, {hard, "a!$"}), true, false},
      {"match first, then one that would give up", condition(StringMatchCondition::MATCHES_REGEX, {"!", hard}), true,
       false},
      {"no give-up, no match", condition(StringMatchCondition::MATCHES_REGEX, {"^b"}), false, true},
  };
  for (const Case& c : cases) {
    // Copies the row's condition, so the plain form is still unchanged when it is checked below.
    auto inverted = c.condition;
    inverted.set_isnot(true);
    expectBoth(c.condition, value, false, c.want, c.label);
    expectBoth(inverted, value, false, c.wantInverted, std::string(c.label) + ", inverted");
  }
}

// A value longer than the limit for outside text is not searched: the
// condition does not hold, inverted or not (one WARN per matcher), even where
// its first bytes would match; a value of exactly the limit is searched.
TEST(StringMatchTest, ValueOverTheLengthLimitCountsAsNoMatch) {
  // Needs just the first two characters, so a false result for the long value comes from its
  // length and not from its content.
  const auto c = condition(StringMatchCondition::MATCHES_REGEX, {"^/a"});
  auto inverted = c;
  inverted.set_isnot(true);
  // One slash and kRegexTextLimit - 1 letters make exactly the limit; the next line adds one
  // character to go over it. The pair fixes the boundary as inclusive.
  const std::string atLimit = "/" + std::string(kRegexTextLimit - 1, 'a');
  const std::string overLimit = atLimit + "a";
  CapturingLogger logger;
  const StringMatcher matcher(c, false, &logger);
  // Shares the logger with the plain matcher but warns on its own, which is why two lines are
  // expected at the end.
  const StringMatcher invertedMatcher(inverted, false, &logger);
  EXPECT_TRUE(matcher.matches(atLimit));
  EXPECT_FALSE(invertedMatcher.matches(atLimit));
  // Checked before the long value is used, to show that a value of exactly the limit does not
  // warn.
  EXPECT_TRUE(logger.lines().empty());
  // Three rounds with two matchers make six refused searches, which must leave two lines.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(matcher.matches(overLimit));
    EXPECT_FALSE(invertedMatcher.matches(overLimit));
  }
  EXPECT_EQ(logger.lines().size(), 2u);  // one per matcher
  EXPECT_TRUE(matchStringCondition(atLimit, c, false));
  EXPECT_FALSE(matchStringCondition(overLimit, c, false));
  EXPECT_FALSE(matchStringCondition(overLimit, inverted, false));
  // Plain comparisons have no limit.
  EXPECT_TRUE(StringMatcher(condition(StringMatchCondition::STARTS_WITH, {"/a"}), false, &logger).matches(overLimit));
}

// A null type or pattern leaves that field unset, which is not the same as setting it to an empty
// string; the table needs both an absent type and an absent pattern.
DtoStringMatch dto(const char* type, const char* pattern, std::initializer_list<const char*> list = {},
                   bool inverse = false) {
  DtoStringMatch m;
  if (type) m.set_matchtype(type);
  if (pattern) m.set_matchpattern(pattern);
  for (const char* e : list) m.add_inlist(e);
  if (inverse) m.set_inverse(true);
  return m;
}

// DtoStringMatch names its comparison by a text and keeps list values in a field of their own.
// Both the direct call and the translation into a StringMatchCondition must give the same answer.
TEST(StringMatchTest, DtoTextsTranslateToConditions) {
  struct Case {
    const char* label;
    DtoStringMatch match;
    std::string value;
    bool want;
  };
  // Type texts are matched exactly: "equals" and "STARTS_WITH" are unknown, and an unknown or
  // absent type matches nothing, so its inverse matches. For INLIST the entries {"a,b", "c"} act
  // as the three values a, b and c, and the pattern field is not looked at.
  const Case cases[] = {
      {"regex", dto("REGEX", "a.c"), "xabcx", true},
      {"unknown text", dto("STARTS_WITH", "x"), "x", false},
      {"unknown text inverted", dto("STARTS_WITH", "x", {}, true), "x", true},
      {"no type", dto(nullptr, "x"), "x", false},
      {"lower-case text", dto("equals", "x"), "x", false},
      {"equals", dto("EQUALS", "x"), "x", true},
      {"unset pattern is empty", dto("EQUALS", nullptr), "", true},
      {"startswith", dto("STARTSWITH", "/a"), "/ab", true},
      {"endswith", dto("ENDSWITH", "b"), "/ab", true},
      {"contains inverted", dto("CONTAINS", "z", {}, true), "/ab", true},
      {"in list a", dto("INLIST", "ignored", {"a,b", "c"}), "a", true},
      {"in list b", dto("INLIST", nullptr, {"a,b", "c"}), "b", true},
      {"in list c", dto("INLIST", nullptr, {"a,b", "c"}), "c", true},
      {"in list not pattern", dto("INLIST", "d", {"a,b", "c"}), "d", false},
      {"not empty", dto("NOT_EMPTY", nullptr), "v", true},
      {"not empty, empty", dto("NOT_EMPTY", nullptr), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchDtoStringMatch(c.value, c.match, false), c.want) << c.label;
    // Also shows that a matcher can be built without a logger.
    EXPECT_EQ(StringMatcher(toStringMatchCondition(c.match), false, nullptr).matches(c.value), c.want) << c.label;
  }
  // Looks at the translated message itself, since a wrong field could still give the right answer
  // for some values.
  const auto converted = toStringMatchCondition(dto("CONTAINS", "z", {}, true));
  EXPECT_EQ(converted.type(), StringMatchCondition::CONTAINS);
  EXPECT_TRUE(converted.isnot());
  ASSERT_EQ(converted.matchstrings_size(), 1);
  // An unknown text leaves the type unset instead of falling back to some comparison; this is what
  // makes such a condition match nothing.
  EXPECT_FALSE(toStringMatchCondition(dto("BOGUS", "z")).has_type());
}

// A matcher without a condition must refuse even the empty string, so that a default-constructed
// member cannot accept values by accident.
TEST(StringMatchTest, DefaultMatcherMatchesNothing) {
  const StringMatcher matcher;
  EXPECT_FALSE(matcher.matches(""));
  EXPECT_FALSE(matcher.matches("x"));
}

}  // namespace
}  // namespace agent
}  // namespace zent
