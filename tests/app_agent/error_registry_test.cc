/*
 * Exercises how a registry turns an error configuration into decisions about errors. After
 * setConfig, matchHttpCode rewrites an error's name by the first covering code rule, or empties it
 * when that rule is disabled; isIgnoredHttpCode reports the emptied case, and matchMessage tries
 * the ignore patterns in order. Tests install a protobuf message, query the registry and often
 * read the captured log. A later setConfig replaces the rules, while a configuration already
 * obtained through config() stays readable.
 */
#include "app_agent/error_registry.h"

#include <string>

#include <gtest/gtest.h>

#include "ErrorMonitor.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/bounded_regex.h"
#include "agent/protobuf_util.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using com::corvanthine::ee::dto::pb::HttpErrorReturnCode;

// Both bounds belong to the range, so 404 to 404 covers one code. With disable set, a match
// empties the error name instead of renaming it.
void addCode(ErrorConfiguration& config, const std::string& name, int lower, int upper, bool disable) {
  HttpErrorReturnCode* code = config.add_httperrorreturncodes();
  code->set_name(name);
  code->set_lowerbound(lower);
  code->set_upperbound(upper);
  code->set_disable(disable);
}

void addPattern(ErrorConfiguration& config, const std::string& type, const std::string& pattern,
                bool inverse = false) {
  auto* match = config.add_ignoreexceptionmsgpatterns();
  match->set_matchtype(type);
  match->set_matchpattern(pattern);
  match->set_inverse(inverse);
}

class ErrorRegistryTest : public ::testing::Test {
 protected:
  // Declared before registry_, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the logger outlives the registry.
  CapturingLogger logger_;
  ErrorRegistry registry_{logger_};
};

TEST_F(ErrorRegistryTest, NothingAppliesBeforeAConfiguration) {
  std::string name = "E";
  EXPECT_FALSE(registry_.matchHttpCode(500, "E", name, true));
  EXPECT_EQ(name, "E");
  EXPECT_FALSE(registry_.isIgnoredHttpCode(500, "E"));
  EXPECT_FALSE(registry_.matchMessage("anything"));
  EXPECT_EQ(registry_.loggerErrorMode(), 2);
  EXPECT_FALSE(registry_.config());
  EXPECT_TRUE(logger_.lines().empty());
}

TEST_F(ErrorRegistryTest, StatusCodeRulesInListOrder) {
  ErrorConfiguration config;
  addCode(config, "Client", 400, 499, false);
  addCode(config, "NotFound", 404, 404, true);
  addCode(config, "Server", 500, 599, true);
  addCode(config, "Teapot", 418, 418, false);
  registry_.setConfig(config);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Using error configuration " + renderMessageSingleLine(config)));

  const struct {
    int code;
    bool matched;
    const char* resultingName;
  } cases[] = {
      {404, true, "Client : 404"},  // the first covering rule wins
      {418, true, "Client : 418"},
      {503, true, ""},            // disabled: dropped
      {599, true, ""},
      {302, false, "E"},          // inside no rule, within no span
      {0, false, "E"},            // code 0 never matches
      {600, false, "E"},
      {-404, false, "E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string name = "E";
    EXPECT_EQ(registry_.matchHttpCode(c.code, "E", name, true), c.matched);
    EXPECT_EQ(name, c.resultingName);
    // Being ignored takes both a match and an emptied name: 503 qualifies, 404 is matched but
    // renamed, and 302 is not matched at all.
    EXPECT_EQ(registry_.isIgnoredHttpCode(c.code, "E"), c.matched && name.empty());
  }
}

TEST_F(ErrorRegistryTest, RenameAndDropAreLogged) {
  ErrorConfiguration config;
  addCode(config, "Client", 400, 499, false);
  addCode(config, "Server", 500, 599, true);
  registry_.setConfig(config);
  logger_.clear();

  std::string name = "TypeError";
  // Input and output are the same string here, so the old name has to survive the overwrite long
  // enough to appear in the rename line checked below.
  ASSERT_TRUE(registry_.matchHttpCode(404, name, name, true));  // the name itself receives the result
  EXPECT_EQ(name, "Client : 404");
  const auto lines = logger_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Rule " + renderMessageSingleLine(config.httperrorreturncodes(0)) + " matches error code 404");
  EXPECT_EQ(lines[1].text, "Updated error name \"TypeError\" with code 404 to \"Client : 404\"");
  EXPECT_EQ(lines[1].level, LogLevel::DEBUG);

  logger_.clear();
  name = "TypeError";
  ASSERT_TRUE(registry_.matchHttpCode(404, "TypeError", name, false));
  EXPECT_EQ(logger_.lines().size(), 1u);  // no rename line without the flag

  logger_.clear();
  EXPECT_TRUE(registry_.isIgnoredHttpCode(503, "TypeError"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "Ignoring error with name \"TypeError\" code 503"));
  EXPECT_EQ(logger_.count("Updated error name \"TypeError\" with code 503 to \"\""), 0u);
}

// The lowest lower bound and the highest upper bound over the whole list act as a switch: with
// either at 0 no code matches, not even one inside a rule, such as -5 in -10 to 0.
TEST_F(ErrorRegistryTest, SpanGuards) {
  const struct {
    const char* what;
    int lower, upper, code;
  } cases[] = {
      {"a rule starting at 0 disables all code rules", 0, 599, 404},
      {"a highest upper bound of 0 disables all code rules", -10, 0, -5},
      {"even a rule from 1 to 0", 1, 0, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorConfiguration config;
    addCode(config, "R", c.lower, c.upper, false);
    // This rule would cover 404 by itself, but R keeps the lowest lower bound at 0, so it is
    // switched off as well.
    if (c.lower == 0) addCode(config, "S", 400, 499, false);
    registry_.setConfig(config);
    std::string name = "E";
    EXPECT_FALSE(registry_.matchHttpCode(c.code, "E", name, true));
    EXPECT_EQ(name, "E");
  }
  // An empty list gives 0 for both bounds, the value that switches code matching off.
  registry_.setConfig(ErrorConfiguration());
  EXPECT_EQ(registry_.config()->lowestLowerBound(), 0);
  EXPECT_EQ(registry_.config()->highestUpperBound(), 0);
}

TEST_F(ErrorRegistryTest, MessagePatternsInListOrder) {
  ErrorConfiguration config;
  addPattern(config, "CONTAINS", "timeout");
  addPattern(config, "REGEX", "^ECONN");
  addPattern(config, "NOT_EMPTY", "", true);  // matches only the empty text
  registry_.setConfig(config);
  logger_.clear();

  // This text fits both of the first two patterns, yet the single log line names the first, so the
  // walk stops at a match.
  EXPECT_TRUE(registry_.matchMessage("ECONNRESET after timeout"));
  const auto lines = logger_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Rule " + renderMessageSingleLine(config.ignoreexceptionmsgpatterns(0)) +
                               " matches error message \"ECONNRESET after timeout\"");
  EXPECT_TRUE(registry_.matchMessage("ECONNREFUSED"));
  EXPECT_FALSE(registry_.matchMessage("Timeout"));  // case matters
  // The inverted NOT_EMPTY pattern would accept the empty text, so this result comes from the
  // message being refused whatever the patterns say.
  EXPECT_FALSE(registry_.matchMessage(""));         // an empty message never matches
}

// A pattern whose search gives up (a message over the limit for outside
// text, or one it backtracks on) ignores nothing, inverted or not; a plain
// comparison still does.
TEST_F(ErrorRegistryTest, APatternThatGivesUpIgnoresNothing) {
  // 8 + 16384 = 16392 characters, beginning with the word the patterns look for, so a completed
  // search would have found it.
  const std::string longTimeout = "Timeout " + std::string(16 * 1024, 'x');
  // The final ! keeps (a+)+$ from matching, and the run of a's can be split between the two
  // repeats in a huge number of ways before that is established.
  const std::string backtracking = std::string(1000, 'a') + "!";
  struct Case {
    const char* label;
    const char* type;
    const char* pattern;
    bool inverse;
    std::string message;
    bool ignored;
  };
  const Case cases[] = {
      {"inverted regex, long message", "REGEX", "^Timeout", true, longTimeout, false},
      {"regex, long message", "REGEX", "^Timeout", false, longTimeout, false},
      {"inverted regex, backtracking", "REGEX", "^(a+)+$", true, backtracking, false},
      {"inverted regex, short message", "REGEX", "^Timeout", true, "ECONNRESET", true},
      {"plain comparison, long message", "STARTSWITH", "Timeout", false, longTimeout, true},
  };
  for (const Case& c : cases) {
    ErrorConfiguration config;
    addPattern(config, c.type, c.pattern, c.inverse);
    registry_.setConfig(config);
    EXPECT_EQ(registry_.matchMessage(c.message), c.ignored) << c.label;
  }
}

// The patterns' searches of one error share one budget: past it the
// remaining patterns give up at once, with one warning per error.
TEST_F(ErrorRegistryTest, OneBudgetForThePatternsOfAnError) {
  ErrorConfiguration config;
  // No pattern can match a text ending in !, so the searches spend their steps on splitting the
  // a's; the number makes each pattern text distinct.
  for (int i = 0; i < 40; ++i) addPattern(config, "REGEX", "^(a+)+" + std::to_string(i) + "$");
  registry_.setConfig(config);
  const std::string message = std::string(1000, 'a') + "!";
  for (std::size_t error = 1; error <= 2; ++error) {
    EXPECT_FALSE(registry_.matchMessage(message));
    // The log is not cleared between the two errors, so an unchanged count means the second adds
    // no line of this kind, while the budget line below grows by one per error.
    EXPECT_EQ(logger_.countContaining("could not be searched within the limits"),
              kRegexOperationBudget / kRegexStepBudget - 1);
    EXPECT_EQ(logger_.countContaining("Regular expressions of the ignore patterns of an error used up"), error);
  }
}

TEST_F(ErrorRegistryTest, LoggerErrorModes) {
  const struct {
    bool capture, mark;
    int mode;
  } cases[] = {{false, false, 0}, {false, true, 0}, {true, true, 1}, {true, false, 2}};
  // Without capture the mode is 0 whatever mark says; with it, marking gives 1 and no marking 2.
  for (const auto& c : cases) {
    ErrorConfiguration config;
    config.set_captureloggererrorandfatalmessages(c.capture);
    config.set_marktransactionaserroronerrormessagelog(c.mark);
    registry_.setConfig(config);
    EXPECT_EQ(registry_.loggerErrorMode(), c.mode);
  }
}

TEST_F(ErrorRegistryTest, AConfigurationInUseOutlivesItsReplacement) {
  ErrorConfiguration first;
  addCode(first, "First", 400, 499, false);
  addPattern(first, "CONTAINS", "first");
  registry_.setConfig(first);
  const auto held = registry_.config();

  ErrorConfiguration second;
  addCode(second, "Second", 400, 499, false);
  registry_.setConfig(second);

  EXPECT_EQ(held->message().httperrorreturncodes(0).name(), "First");
  EXPECT_TRUE(held->ignorePatterns().at(0).matches("the first one"));
  std::string name = "E";
  ASSERT_TRUE(registry_.matchHttpCode(404, "E", name, true));
  EXPECT_EQ(name, "Second : 404");
  EXPECT_FALSE(registry_.matchMessage("the first one"));
}

TEST_F(ErrorRegistryTest, ALoggingFailureChangesNoResult) {
  ErrorConfiguration config;
  addCode(config, "Client", 400, 499, false);
  registry_.setConfig(config);
  // Switched on after setConfig, so the two errors counted below come from matchHttpCode alone:
  // the rule line and the rename line.
  logger_.throwOnLog("disk full", false);
  std::string name = "E";
  EXPECT_TRUE(registry_.matchHttpCode(404, "E", name, true));
  EXPECT_EQ(name, "Client : 404");
  EXPECT_EQ(logger_.errors().size(), 2u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
