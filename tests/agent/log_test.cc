/*
 * Pins down the agent's logging text helpers: numbered placeholder formatting, hex identifiers,
 * escaping of outside text and level parsing. These are plain input and output checks. The last
 * test sends lines through a capturing logger instead, to show that the guarded calls skip work
 * for a disabled level and keep a logger's exception away from the caller.
 */
#include "agent/log.h"

#include <gtest/gtest.h>

#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

TEST(LogFormatTest, FormatsPlaceholdersLikeTheSystemsFormatStrings) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Arguments are chosen by number, not by position, so "%2%%1%" with "a" and -3 gives "-3a". A
  // number without an argument becomes empty text, and a lone percent sign stays.
  const Case cases[] = {
      {formatLog("plain"), "plain"},
      {formatLog("%1% and %2%", 7, "x"), "7 and x"},
      {formatLog("%2%%1%", std::string("a"), -3LL), "-3a"},
      {formatLog("flag %1%", true), "flag 1"},
      {formatLog("%1% as %2%%% (>%3%%%)", "bt", 12.5, 10), "bt as 12.5% (>10%)"},
      {formatLog("missing %3%", 1), "missing "},
      {formatLog("100%"), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(hexId(std::uint64_t{0xabc}), "0000000000000ABC");
}

TEST(OutsideTextTest, CutsAndEscapesWhatCameFromOutside) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text = 1*2", "plain text = 1*2"},
      {"tab\there\r\nlog forged", "tab\\x09here\\x0D\\x0Alog forged"},
      {std::string("nul\0del\x7F", 8), "nul\\x00del\\x7F"},
      {"caf\xC3\xA9 \xFF", "caf\\xC3\\xA9 \\xFF"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::string(128, 'a')},
      // The cut counts received bytes, not written ones.
      {std::string(127, 'a') + "\x01\x02", std::string(127, 'a') + "\\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(outsideText(c.in), c.want) << c.in;
  // The cut to 128 bytes comes before escaping, and a newline grows to the four characters \x0A,
  // so the result is 512 long.
  EXPECT_EQ(outsideText(std::string(100000, '\n')).size(), 128u * 4u);
}

TEST(LogLevelTest, ParsesLevelTextsAsTheSystemDoes) {
  EXPECT_EQ(parseLogLevel("debug"), LogLevel::DEBUG);
  EXPECT_EQ(parseLogLevel("Fatal"), LogLevel::FATAL);
  // Case is ignored but a trailing space is not, so this falls back to INFO as an unknown word
  // does.
  EXPECT_EQ(parseLogLevel("WARN "), LogLevel::INFO);
  EXPECT_EQ(parseLogLevel("verbose"), LogLevel::INFO);
  EXPECT_STREQ(logLevelName(LogLevel::TRACE), "TRACE");
}

TEST(GuardedLogTest, SkipsFormattingWhenDisabledAndContainsExceptions) {
  CapturingLogger logger;
  logger.setMinLevel(LogLevel::INFO);
  bool built = false;
  logIf(logger, kChannelAgent, LogLevel::DEBUG, [&] {
    built = true;
    return std::string("x");
  });
  EXPECT_FALSE(built);

  logger.throwOnLog("disk full");
  // The exception ends up in errors() and does not leave the macro.
  ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, "line %1%", 1);
  ASSERT_EQ(logger.errors().size(), 1u);
  EXPECT_EQ(logger.errors()[0], "disk full");

  EXPECT_FALSE(ZENT_CHECK(logger, 1 == 2, "numbers differ"));
  // The file is named relative to the source tree, however the compiler saw it.
  EXPECT_TRUE(logger.contains("Assertion \"1 == 2\" failed at tests/agent/log_test.cc:"));
  EXPECT_TRUE(logger.contains(": numbers differ"));
}

}  // namespace
}  // namespace agent
}  // namespace zent
