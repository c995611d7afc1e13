/*
 * Checks how a controller version written with dashes is parsed, what the parser logs, and how two
 * versions compare. Each parsing case checks four numbers, the dotted text and the one log line,
 * if there is one. The comparison cases set versions against 4-5-0 and 4-5-15.
 */
#include "agent/http/controller_version.h"

#include <gtest/gtest.h>

#include "agent/log.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace http {
namespace {

using testing::CapturingLogger;

TEST(ControllerVersionTest, ParsingTable) {
  struct Case {
    std::string version;
    std::int32_t major, minor, patch, hotfix;
    std::string text;
    LogLevel level;    // the one line expected
    std::string line;  // empty: no line at all
  };
  // Numbers are stored as they are read, and the text is made once the first three are known. In
  // "4-99999999999-0" the minor exceeds 32 bits, so major stays 4 while the text is still 0.0.0.
  // In "4-5-15-99999999999" only the hotfix fails, so the text is already 4.5.15. The double space
  // in the hotfix lines surrounds an empty hotfix string.
  const Case cases[] = {
      {"4-5-0", 4, 5, 0, 0, "4.5.0", LogLevel::DEBUG,
       "Hotfix version string  in controller version \"4-5-0\" is too short"},
      {"4-5-15-2", 4, 5, 15, 2, "4.5.15", LogLevel::DEBUG, ""},
      {"04-05-015", 4, 5, 15, 0, "4.5.15", LogLevel::DEBUG,
       "Hotfix version string  in controller version \"04-05-015\" is too short"},
      {"4.5.0", 0, 0, 0, 0, "0.0.0", LogLevel::WARN, "Regex match failed on controller version string \"4.5.0\""},
      {"4-5", 0, 0, 0, 0, "0.0.0", LogLevel::WARN, "Regex match failed on controller version string \"4-5\""},
      {" 4-5-0", 0, 0, 0, 0, "0.0.0", LogLevel::WARN, "Regex match failed on controller version string \" 4-5-0\""},
      {"4-5-0 ", 0, 0, 0, 0, "0.0.0", LogLevel::WARN, "Regex match failed on controller version string \"4-5-0 \""},
      {"", 0, 0, 0, 0, "0.0.0", LogLevel::WARN, "Regex match failed on controller version string \"\""},
      {"4-99999999999-0", 4, 0, 0, 0, "0.0.0", LogLevel::WARN,
       "Error parsing values in controller version \"4-99999999999-0\""},
      {"2147483647-0-0", 2147483647, 0, 0, 0, "2147483647.0.0", LogLevel::DEBUG,
       "Hotfix version string  in controller version \"2147483647-0-0\" is too short"},
      {"4-5-15-99999999999", 4, 5, 15, 0, "4.5.15", LogLevel::WARN,
       "Error parsing values in controller version \"4-5-15-99999999999\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // New for each case, so that the count of lines covers a single parse.
    CapturingLogger logger;
    ControllerVersion version(c.version, logger);
    EXPECT_EQ(version.major(), c.major);
    EXPECT_EQ(version.minor(), c.minor);
    EXPECT_EQ(version.patch(), c.patch);
    EXPECT_EQ(version.hotfix(), c.hotfix);
    EXPECT_EQ(version.text(), c.text);
    // Such a case leaves its level unchecked.
    if (c.line.empty()) {
      EXPECT_TRUE(logger.lines().empty());
    } else {
      ASSERT_EQ(logger.lines().size(), 1u);
      EXPECT_TRUE(logger.has(kChannelAgent, c.level, c.line));
    }
  }
}

TEST(ControllerVersionTest, ComparisonTable) {
  struct Case {
    const char* version;
    bool atLeast450;
    bool atLeast4515;
  };
  // Major decides first, then minor, then patch: 4-4-99 is below 4-5-0 despite its patch, and
  // 5-0-0 is above 4-5-15. The text "bad" does not parse, counts as 0.0.0 and is below both.
  const Case cases[] = {
      {"4-5-15-2", true, true}, {"4-5-15", true, true},  {"4-5-14", true, false}, {"5-0-0", true, true},
      {"4-4-99", false, false}, {"4-6-0", true, true},   {"3-9-99", false, false}, {"bad", false, false},
  };
  CapturingLogger logger;
  // The two bounds differ in the patch alone, so 4-5-14 reaches the first and misses the second.
  const ControllerVersion v450("4-5-0", logger);
  const ControllerVersion v4515("4-5-15", logger);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const ControllerVersion version(c.version, logger);
    EXPECT_EQ(version.isAtLeast(v450), c.atLeast450);
    EXPECT_EQ(version.isAtLeast(v4515), c.atLeast4515);
  }
  // The hotfix plays no part.
  EXPECT_TRUE(ControllerVersion("4-5-15", logger).isAtLeast(ControllerVersion("4-5-15-9", logger)));
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
