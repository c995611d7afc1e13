#include "agent/http/connection_backoff.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/http/agent_controller_session.h"

namespace zent {
namespace agent {
namespace {

// Answers of successive polls as a string: 's' skipped, 'p' sent.
std::string polls(ConnectionBackoff& backoff, int n) {
  std::string answers;
  for (int i = 0; i < n; ++i) answers += backoff.shouldSkipConfigRequest() ? 's' : 'p';
  return answers;
}

TEST(ConnectionBackoffTest, PollsAndGateByFailureCount) {
  struct Case {
    std::uint32_t failures;
    bool backingOff;
    std::string polls;
  };
  const Case cases[] = {
      {0, false, "pppppp"},       {4, false, "pppppp"},         {5, true, "spspsp"},
      {6, true, "sspssp"},        {7, true, "ssspsssp"},        {8, true, "sssspssssp"},
      {9, true, "sssspssssp"},    {100, true, "sssspssssp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    http::AgentControllerSession session;
    ConnectionBackoff backoff(session);
    session.consecutiveFailures = c.failures;
    EXPECT_EQ(backoff.isBackingOff(), c.backingOff);
    EXPECT_EQ(polls(backoff, static_cast<int>(c.polls.size())), c.polls);
    if (!c.backingOff) EXPECT_EQ(backoff.skippedPolls(), 0u);
  }
}

TEST(ConnectionBackoffTest, SkippedPollsCarryOverWhenTheCountMoves) {
  http::AgentControllerSession session;
  ConnectionBackoff backoff(session);

  // 7 -> 0 after two skips: the next poll goes out and the count restarts.
  session.consecutiveFailures = 7;
  EXPECT_EQ(polls(backoff, 2), "ss");
  session.consecutiveFailures = 0;
  EXPECT_FALSE(backoff.isBackingOff());
  EXPECT_EQ(polls(backoff, 1), "p");
  EXPECT_EQ(backoff.skippedPolls(), 0u);

  // 5 -> 6 with one skip behind: skipped again (1 < 2), then sent.
  session.consecutiveFailures = 5;
  EXPECT_EQ(polls(backoff, 1), "s");
  session.consecutiveFailures = 6;
  EXPECT_EQ(polls(backoff, 1), "s");
  EXPECT_EQ(backoff.skippedPolls(), 2u);
  EXPECT_EQ(polls(backoff, 1), "p");

  // 8 -> 5 with three skips behind: 3 is not below 1, so the poll goes out.
  session.consecutiveFailures = 8;
  EXPECT_EQ(polls(backoff, 3), "sss");
  session.consecutiveFailures = 5;
  EXPECT_EQ(polls(backoff, 2), "ps");
}

}  // namespace
}  // namespace agent
}  // namespace zent
