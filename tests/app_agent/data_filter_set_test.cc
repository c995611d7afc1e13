/*
 * Feeds JSON configurations to DataFilterSet::reset and checks what the filter calls then return,
 * what the logger recorded and what the lists of data, URL and message filters hold. A new set
 * starts with default filters, and reset builds on what the set already holds, so the order of
 * resets within a test decides its result. Masked text reads "****", and later tests pin down when
 * a value is masked because a search could not be finished. The logger is shared with the set
 * under test, so tests that count lines clear it first.
 */
#include "app_agent/data_filter_set.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "agent/bounded_regex.h"
#include "support/capturing_logger.h"
#include "support/sql_url_cases.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

// gtest builds a new fixture for each test, so no test sees the filters or log lines of another.
class DataFilterSetTest : public ::testing::Test {
 protected:
  // Counts WARN lines of every channel since the last clear, so an unexpected extra warning breaks
  // the exact counts below.
  std::size_t warnLines() const {
    std::size_t n = 0;
    for (const auto& line : logger_.lines()) n += line.level == LogLevel::WARN ? 1 : 0;
    return n;
  }

  // Must stay declared before filters_: members are initialised in declaration order, and filters_
  // is constructed from this logger.
  CapturingLogger logger_;
  DataFilterSet filters_{logger_};
};

TEST_F(DataFilterSetTest, DefaultsMaskPasswordsAndKeysOfEnvironmentVariables) {
  // No reset has run, so these masks come from the constructor alone. "ApiKey" and "DB_PASSWORD"
  // also show that the defaults match whatever the case and anywhere in the name.
  EXPECT_EQ(filters_.filterEnvVar("DB_PASSWORD", "secret"), "****");
  EXPECT_EQ(filters_.filterEnvVar("ApiKey", "k"), "****");
  EXPECT_EQ(filters_.filterEnvVar("PATH", "/bin"), "/bin");
  // The defaults belong to "env-vars" only.
  EXPECT_EQ(filters_.filterHeader("api-key", "k"), "k");
}

TEST_F(DataFilterSetTest, EnvVarsEntryReplacesTheDefaults) {
  // One env-vars entry is enough to drop both defaults, which is why DB_PASSWORD passes unmasked
  // below.
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"env-vars","matchPattern":"credential"}]})"));
  EXPECT_EQ(filters_.filterEnvVar("DB_PASSWORD", "secret"), "secret");
  EXPECT_EQ(filters_.filterEnvVar("MY_CREDENTIAL", "c"), "****");
}

TEST_F(DataFilterSetTest, OtherCategoriesKeepTheDefaults) {
  // Only an env-vars entry displaces the defaults; this one is added beside them, so DB_PASSWORD
  // stays masked.
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"http-headers","matchPattern":"^authorization$"}]})"));
  EXPECT_EQ(filters_.filterEnvVar("DB_PASSWORD", "secret"), "****");
  EXPECT_EQ(filters_.filterHeader("Authorization", "Bearer x"), "****");
  EXPECT_EQ(filters_.filterHeader("Accept", "*/*"), "*/*");
}

TEST_F(DataFilterSetTest, CategoriesExactNamesFolded) {
  // The category in appliesTo is compared exactly, while names are matched against the patterns
  // without regard to case. The two rules are easy to mix up, so one configuration covers both.
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[
      {"appliesTo":"HTTP-HEADERS","matchPattern":"token"},
      {"appliesTo":"http-cookies","matchPattern":"SESSION"},
      {"appliesTo":"user-data","matchPattern":"^ssn$"},
      {"appliesTo":"http-params","matchPattern":"card"},
      {"appliesTo":"http-session-key","matchPattern":"."},
      {"appliesTo":"no-one-asks","matchPattern":""}]})"));
  // The token entry was filed under "HTTP-HEADERS", which is not the category filterHeader asks
  // for, so the value passes.
  EXPECT_EQ(filters_.filterHeader("token", "t"), "t");
  EXPECT_EQ(filters_.filterCookie("JSessionId", "c"), "****");
  EXPECT_EQ(filters_.filterUserData("SSN", "1"), "****");
  EXPECT_TRUE(filters_.isUserDataFiltered("Ssn"));
  // The "$" in "^ssn$" rejects the trailing 2; without anchors a pattern may match anywhere, as
  // "SESSION" does inside "JSessionId".
  EXPECT_FALSE(filters_.isUserDataFiltered("ssn2"));
  EXPECT_EQ(filters_.filterParam("CardNumber", "4111"), "****");
  EXPECT_EQ(filters_.filterSessionKey("k", "v"), "****");
  // The pattern "." needs one character, so an empty key cannot match and its value is kept.
  EXPECT_EQ(filters_.filterSessionKey("", "v"), "v");
  // isFiltered takes the category as free text, so an entry whose category has no method of its
  // own can still be queried.
  EXPECT_TRUE(filters_.isFiltered("no-one-asks", "anything"));
  // A filtered number becomes zero in its own type and a filtered boolean becomes false, since
  // "****" cannot stand in for either.
  EXPECT_EQ(filters_.filterNumber("user-data", "ssn", std::int32_t{7}), 0);
  EXPECT_EQ(filters_.filterNumber("user-data", "ssn", std::uint32_t{7}), 0u);
  EXPECT_EQ(filters_.filterNumber("user-data", "ssn", 7.5), 0.0);
  EXPECT_FALSE(filters_.filterBoolean("user-data", "ssn", true));
  EXPECT_EQ(filters_.filterNumber("user-data", "age", std::int32_t{7}), 7);
  EXPECT_EQ(filters_.filterNumber("user-data", "age", 7.5), 7.5);
  EXPECT_TRUE(filters_.filterBoolean("user-data", "age", true));
}

TEST_F(DataFilterSetTest, UpperCaseEscapesKeepTheirMeaning) {
  // Case is ignored by the pattern's flag, not by lower-casing the pattern,
  // so \S stays "not a blank" and \D "not a digit".
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"user-data","matchPattern":"^\\S+$"},
                                               {"appliesTo":"http-params","matchPattern":"^X\\D$"}]})"));
  // With the pattern lower-cased, \S would turn into \s: "OneWord" would then pass and " " would
  // be masked, the reverse of these three checks.
  EXPECT_TRUE(filters_.isUserDataFiltered("OneWord"));
  EXPECT_FALSE(filters_.isUserDataFiltered("two words"));
  EXPECT_FALSE(filters_.isUserDataFiltered(" "));
  // "X" matches "x" through the flag and \D accepts "a". A lower-cased \d would swap the results
  // of "xa" and "x1".
  EXPECT_EQ(filters_.filterParam("xa", "v"), "****");
  EXPECT_EQ(filters_.filterParam("x1", "v"), "v");
}

TEST_F(DataFilterSetTest, MessageFiltersMaskWholeOrRedact) {
  ASSERT_TRUE(filters_.reset(R"({"messageFilters":[
      {"messageType":"throwable","matchPattern":"card","redactionRegex":"[0-9]{4}"},
      {"messageType":"throwable","matchPattern":"password"},
      {"messageType":"logger-message","matchPattern":"token","redactionRegex":"["},
      {"matchPattern":"no type"}]})"));
  // matchPattern selects the message, then redactionRegex replaces each hit: 1234 and 5678 become
  // one mask apiece and the words around them stay.
  EXPECT_EQ(filters_.filterThrowable("card 1234 5678 declined"), "card **** **** declined");
  // The filter applies, but its redaction finds no four digits, so the message comes back
  // unchanged rather than masked whole.
  EXPECT_EQ(filters_.filterThrowable("card declined"), "card declined");
  // Without "card" the first filter does not apply. The password filter has no redactionRegex, so
  // it masks everything and not only the digits.
  EXPECT_EQ(filters_.filterThrowable("bad password 1234"), "****");
  EXPECT_EQ(filters_.filterThrowable("Bad PASSWORD"), "Bad PASSWORD");  // messages are not folded
  EXPECT_EQ(filters_.filterThrowable("timeout"), "timeout");
  // An invalid redaction expression masks the whole message.
  EXPECT_EQ(filters_.filterLoggerMessage("token abc"), "****");
  // Message types are compared exactly too: "Throwable" finds none of the "throwable" filters.
  EXPECT_EQ(filters_.applyMessageFilters("Throwable", "card 1234"), "card 1234");
  // Three of the four entries are kept. The one without a messageType is dropped, while the one
  // with the broken redaction stays and does not make reset fail.
  EXPECT_EQ(filters_.messageFilters().size(), 3u);
}

TEST_F(DataFilterSetTest, WholeMessageFilterWithoutRedaction) {
  ASSERT_TRUE(filters_.reset(R"({"messageFilters":[{"messageType":"throwable","matchPattern":"card"}]})"));
  EXPECT_EQ(filters_.filterThrowable("card 1234 5678 declined"), "****");
}

TEST_F(DataFilterSetTest, FilterUrlTable) {
  for (const auto& c : testing::urlCases()) {
    SCOPED_TRACE(c.what);
    // A fresh set for each row, because a second reset on the same set could leave filters of
    // earlier rows in force.
    DataFilterSet set(logger_);
    ASSERT_TRUE(set.reset(c.configuration));
    EXPECT_EQ(set.filterUrl(c.url), c.filtered);
  }
}

TEST_F(DataFilterSetTest, WithoutUrlFiltersUrlsStay) {
  EXPECT_EQ(filters_.filterUrl("/a/1?sid=x"), "/a/1?sid=x");
}

TEST_F(DataFilterSetTest, InvalidSegmentListsAreSkipped) {
  // One bad position drops its whole entry: "1,-2" does not survive as position 1. Zero, empty
  // items, a missing list and a number too large to hold are refused in the same way, yet reset
  // still succeeds.
  ASSERT_TRUE(filters_.reset(R"({"urlFilters":[
      {"segment":"0"},{"segment":"a"},{"segment":"1,-2"},{"segment":"1,,3"},{"segment":",1"},
      {"segment":"1,"},{"segment":""},{"matchPattern":"x"},{"segment":"99999999999999999999,-0"},
      {"segment":"2,1","matchPattern":"a"},{"segment":"3x, 4"}]})"));
  // Eleven entries go in and two come out.
  ASSERT_EQ(filters_.urlFilters().size(), 2u);
  // Positions keep the order in which they were written; they are not sorted.
  EXPECT_EQ(filters_.urlFilters()[0].segments, (std::vector<std::uint32_t>{2, 1}));
  // An entry without a delimiter gets "/".
  EXPECT_EQ(filters_.urlFilters()[0].delimiter, "/");
  // In "3x, 4" the digits at the start of an item count, the text after them is ignored and the
  // blank before 4 is skipped.
  EXPECT_EQ(filters_.urlFilters()[1].segments, (std::vector<std::uint32_t>{3, 4}));
}

// A filter with a key it does not know (a misspelt "segment", say) would
// mask nothing without a word: each such key, and each filter left out, gets
// a WARN line with the outside text escaped.
TEST_F(DataFilterSetTest, UnknownKeysAndSkippedFiltersAreWarned) {
  ASSERT_TRUE(filters_.reset(R"({"urlFilters":[{"segments":"2","matchPattern":"^[0-9]+$"}, {"segment":"1,x"}],
      "dataFilters":[{"appliesto":"http-headers","matchPattern":"token"}],
      "messageFilters":[{"messageType":"throwable","matchPattern":"card","redaction\n|FATAL|":"[0-9]+"}]})"));
  // Both URL entries are left out although reset returned true, so the warnings are the sign that
  // they have no effect.
  EXPECT_TRUE(filters_.urlFilters().empty());
  const auto warned = [this](const std::string& text) { return logger_.has("agent", LogLevel::WARN, text); };
  EXPECT_TRUE(warned("Sensitive data filter urlFilters[0]: unknown key \"segments\" is ignored; the keys of such a "
                     "filter are delimiter, segment, matchPattern, paramPattern"));
  // The misspelt key costs this entry two lines: one for the unknown key, one because "segment" is
  // then absent.
  EXPECT_TRUE(warned("Sensitive data filter urlFilters[0] is skipped: it names no segment positions (\"segment\")"));
  EXPECT_TRUE(warned("Sensitive data filter urlFilters[1] is skipped: its \"segment\" list holds a position that is "
                     "not a positive number"));
  EXPECT_TRUE(warned("Sensitive data filter dataFilters[0]: unknown key \"appliesto\" is ignored; the keys of such "
                     "a filter are appliesTo, matchPattern"));
  EXPECT_TRUE(warned("Sensitive data filter dataFilters[0] is skipped: it names no category (\"appliesTo\")"));
  // The line break in the key is logged as \x0A, so text from the configuration cannot split a log
  // line and pass for a new one.
  EXPECT_TRUE(warned("Sensitive data filter messageFilters[0]: unknown key \"redaction\\x0A|FATAL|\" is ignored; "
                     "the keys of such a filter are messageType, matchPattern, redactionRegex"));
  // Two lines for urlFilters[0], one for urlFilters[1], two for dataFilters[0] and one for
  // messageFilters[0], whose unknown key does not cause it to be skipped.
  EXPECT_EQ(warnLines(), 6u);

  // Filters whose keys are all known warn of nothing.
  logger_.clear();
  ASSERT_TRUE(filters_.reset(R"({"urlFilters":[{"delimiter":"/","segment":"2","matchPattern":"x","paramPattern":"y"}],
      "dataFilters":[{"appliesTo":"http-headers","matchPattern":"token"}],
      "messageFilters":[{"messageType":"throwable","matchPattern":"card","redactionRegex":"[0-9]+"}]})"));
  EXPECT_EQ(warnLines(), 0u);
}

// A configuration of thousands of odd filters writes a bounded number of
// lines, and says how many it held back.
TEST_F(DataFilterSetTest, FilterWarningsAreBoundedPerConfiguration) {
  std::string list;
  // Each entry earns two warnings, an unknown key and a missing segment list, so a thousand
  // entries make 2000.
  for (int i = 0; i < 1000; ++i) list += std::string(i ? "," : "") + R"({"segments":"1"})";
  // The second round shows that the allowance starts afresh with each reset instead of staying
  // used up.
  for (int round = 0; round < 2; ++round) {
    logger_.clear();
    ASSERT_TRUE(filters_.reset(R"({"urlFilters":[)" + list + "]}"));
    // Twenty warnings are written plus the closing summary, which leaves 2000 - 20 = 1980 held
    // back.
    EXPECT_EQ(warnLines(), 21u);
    EXPECT_TRUE(logger_.has("agent", LogLevel::WARN,
                            "1980 more warnings about the sensitive data filter configuration were not logged"));
  }
}

TEST_F(DataFilterSetTest, EmptyConfigurationAddsNothing) {
  EXPECT_TRUE(filters_.reset(""));
  EXPECT_TRUE(filters_.reset("{}"));
  // These two are the defaults; neither reset added to them or removed them.
  EXPECT_EQ(filters_.dataFilters().size(), 2u);
  EXPECT_TRUE(filters_.urlFilters().empty());
  EXPECT_TRUE(filters_.messageFilters().empty());
  EXPECT_TRUE(logger_.has("agent", LogLevel::TRACE, "Reset filter config: {}"));
}

TEST_F(DataFilterSetTest, SecondResetAppends) {
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"env-vars","matchPattern":"one"}],
                                 "messageFilters":[{"messageType":"throwable","matchPattern":"a"}]})"));
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"http-headers","matchPattern":"two"}],
                                 "messageFilters":[{"messageType":"throwable","matchPattern":"b"}]})"));
  // One filter from each reset: the env-vars entry had already replaced the two defaults, so this
  // 2 is not the default pair.
  EXPECT_EQ(filters_.dataFilters().size(), 2u);
  EXPECT_EQ(filters_.filterEnvVar("ONE", "v"), "****");
  EXPECT_EQ(filters_.messageFilters().size(), 2u);
  // A new env-vars entry empties the data filters of every category.
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"env-vars","matchPattern":"three"}]})"));
  ASSERT_EQ(filters_.dataFilters().size(), 1u);
  EXPECT_EQ(filters_.filterHeader("two", "v"), "v");
  // Emptying the data filters leaves the message filters of both earlier resets in place.
  EXPECT_EQ(filters_.messageFilters().size(), 2u);
}

TEST_F(DataFilterSetTest, FailedResetLeavesThePreviousSet) {
  // Gives the set one URL filter to lose, so that a failed reset which cleared the lists would
  // show up below.
  ASSERT_TRUE(filters_.reset(R"({"urlFilters":[{"segment":"1","matchPattern":"."}]})"));
  const struct {
    const char* what;
    std::string configuration;
    const char* message;  // start of the logged text
  } cases[] = {
      {"invalid JSON", "{\"dataFilters\":[", "Error initializing sensitive data filtering <unspecified file>(1)"},
      {"nested too deep", "{\"dataFilters\":" + std::string(100000, '['),
       "Error initializing sensitive data filtering <unspecified file>: nesting deeper than 64 levels"},
      {"invalid pattern after an env-vars entry",
       R"({"dataFilters":[{"appliesTo":"env-vars","matchPattern":"x"},{"appliesTo":"user-data","matchPattern":"("}]})",
       "Error initializing sensitive data filtering Unmatched marking parenthesis"},
      {"invalid path pattern", R"({"urlFilters":[{"segment":"1","matchPattern":"[a"}]})",
       "Error initializing sensitive data filtering Unmatched ["},
      {"invalid parameter pattern after good message filters",
       R"({"messageFilters":[{"messageType":"throwable","matchPattern":"a"}],
           "urlFilters":[{"segment":"1","paramPattern":"a{2,1}"}]})",
       "Error initializing sensitive data filtering"},
      {"invalid message pattern", R"({"messageFilters":[{"messageType":"throwable","matchPattern":"*"}]})",
       "Error initializing sensitive data filtering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the line count below would include lines from the setup and from earlier rows.
    logger_.clear();
    EXPECT_FALSE(filters_.reset(c.configuration));
    // Matters most for the row with a valid env-vars entry before the bad pattern: applied step by
    // step, it would already have removed the two defaults.
    EXPECT_EQ(filters_.dataFilters().size(), 2u);
    EXPECT_EQ(filters_.filterEnvVar("DB_PASSWORD", "secret"), "****");
    EXPECT_EQ(filters_.urlFilters().size(), 1u);
    EXPECT_TRUE(filters_.messageFilters().empty());
    const auto lines = logger_.lines();
    // A failed reset leaves exactly two lines, with the error last.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, LogLevel::ERROR);
    EXPECT_EQ(lines[1].channel, "agent");
    // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
    // text is free to differ.
    EXPECT_EQ(lines[1].text.rfind(c.message, 0), 0u) << lines[1].text;
  }
}

TEST_F(DataFilterSetTest, AnAbortedSearchCountsAsAMatch) {
  // The engine gives up on this pattern over a long run of "x": the filters
  // fail closed instead of letting the value through.
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"user-data","matchPattern":"(x+x+)+y"}],
      "messageFilters":[{"messageType":"throwable","matchPattern":"(x+x+)+y"},
                        {"messageType":"logger-message","matchPattern":"x","redactionRegex":"(x+x+)+y"}],
      "urlFilters":[{"segment":"1","matchPattern":"(x+x+)+y","paramPattern":"(x+x+)+y"}]})"));
  // Without a "y" the nested repeats can split 300 characters in a huge number of ways, which the
  // engine abandons.
  const std::string longName(300, 'x');
  EXPECT_TRUE(filters_.isUserDataFiltered(longName));
  // Three characters are few enough for the search to finish, so the answer is a true "no match".
  EXPECT_FALSE(filters_.isUserDataFiltered("xxx"));
  EXPECT_EQ(filters_.filterThrowable(longName), "****");
  // Here matchPattern "x" succeeds and it is the redaction that is abandoned; a partly redacted
  // message is not returned, the whole is masked.
  EXPECT_EQ(filters_.filterLoggerMessage(longName), "****");
  // Segment 1 is masked by matchPattern, while paramPattern tests the parameter's name and masks
  // only its value, leaving the name readable.
  EXPECT_EQ(filters_.filterUrl("/" + longName + "?" + longName + "=v"), "/****?" + longName + "=****");
}

TEST_F(DataFilterSetTest, TextOverTheLengthLimitIsFiltered) {
  // Text longer than the limit for outside text is not searched: the filters
  // fail closed as when the engine gives up. Text of exactly the limit is
  // searched as usual.
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"user-data","matchPattern":"^secret$"}],
      "messageFilters":[{"messageType":"throwable","matchPattern":"^card"},
                        {"messageType":"logger-message","matchPattern":"card","redactionRegex":"card \\d+"}]})"));
  const std::string atLimit(kRegexTextLimit, 'n');
  const std::string overLimit = atLimit + "n";
  EXPECT_FALSE(filters_.isUserDataFiltered(atLimit));
  EXPECT_TRUE(filters_.isUserDataFiltered(overLimit));
  EXPECT_EQ(filters_.filterThrowable(atLimit), atLimit);
  // This text does not begin with "card"; the extra character alone causes the mask.
  EXPECT_EQ(filters_.filterThrowable(overLimit), "****");
  const std::string message = "card 4242 ";
  // Pads the ten characters of "card 4242 " to exactly the limit, so the redaction is still
  // searched.
  const std::string longMessage = message + std::string(kRegexTextLimit - message.size(), 'n');
  // The mask replaces "card 4242" only; the blank after it and the padding remain.
  EXPECT_EQ(filters_.filterLoggerMessage(longMessage), "**** " + std::string(kRegexTextLimit - message.size(), 'n'));
  EXPECT_EQ(filters_.filterLoggerMessage(longMessage + "n"), "****");
}

// The searches of one filtering operation share one budget: past it the
// rest give up at once and mask, with one warning per operation.
TEST_F(DataFilterSetTest, OneBudgetForTheSearchesOfAnOperation) {
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"http-headers","matchPattern":"^(x+x+)+y$"}],
      "urlFilters":[{"segment":"1","matchPattern":"shop","paramPattern":"^(x+x+)+y$"}]})"));
  const std::string name(300, 'x');
  std::string url = "/shop?";
  std::string masked = "/****?";
  // Forty names, each costly to search, exhaust the shared budget. None matches the pattern, as
  // there is no "y", so every mask comes from an abandoned search.
  for (int i = 0; i < 40; ++i) {
    url += (i ? "&" : "") + name + std::to_string(i) + "=v";
    masked += (i ? "&" : "") + name + std::to_string(i) + "=****";
  }
  const auto warnings = [&] {
    return logger_.countContaining("Regular expressions of the sensitive-data filters used up");
  };
  EXPECT_EQ(filters_.filterUrl(url), masked);
  // One warning for the whole URL, not one for each parameter.
  EXPECT_EQ(warnings(), 1u);
  {
    // A caller filtering a set of values opens one operation for all.
    const RegexOperation values = filters_.openOperation();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(filters_.filterHeader(name + std::to_string(i), "v"), "****");
    EXPECT_TRUE(values.spent());
  }
  EXPECT_EQ(warnings(), 2u);
  // Outside an operation each value has the steps of its own search.
  EXPECT_EQ(filters_.filterHeader("xxy", "v"), "****");
  // A short name passes again, so the spent budget does not outlast its operation.
  EXPECT_EQ(filters_.filterHeader("xx", "v"), "v");
}

TEST_F(DataFilterSetTest, CopiesAreIndependent) {
  DataFilterSet copy(filters_);
  ASSERT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"env-vars","matchPattern":"path"}]})"));
  // The copy still has the defaults, although the original replaced them after the copy was taken.
  EXPECT_EQ(copy.filterEnvVar("DB_PASSWORD", "s"), "****");
  EXPECT_EQ(copy.filterEnvVar("PATH", "/bin"), "/bin");
  // Assignment replaces the copy's filters instead of merging them, so the "path" pattern now
  // masks PATH.
  copy = filters_;
  EXPECT_EQ(copy.filterEnvVar("PATH", "/bin"), "****");
}

TEST_F(DataFilterSetTest, ALoggingFailureDoesNotStopTheReset) {
  logger_.throwOnLog("disk full");
  EXPECT_TRUE(filters_.reset(R"({"dataFilters":[{"appliesTo":"user-data","matchPattern":"a"}]})"));
  EXPECT_TRUE(filters_.isUserDataFiltered("a"));
  // The exception from the logger does not leave reset; the failure is recorded once and the new
  // filter is in force.
  EXPECT_EQ(logger_.errors().size(), 1u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
