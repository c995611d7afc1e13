/*
 * Checks the state an agent keeps about its controller connection: the values before registration,
 * when an answer's timestamp changes the stored time skew, and how the skew shifts the clock. A
 * fixed clock set with setClock makes each skew exact, and a recording delegate shows whether a
 * change was announced.
 */
#include "agent/http/agent_controller_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "agent/agent_delegate.h"

namespace zent {
namespace agent {
namespace http {
namespace {

class SkewRecorder : public AgentDelegate {
 public:
  void timeSkewChanged(std::int64_t skew) override { skews.push_back(skew); }
  void agentInitialized() override {}
  void startProcessSnapshot() override {}
  void agentReset() override {}
  void agentDisabled() override {}
  std::vector<std::int64_t> skews;
};

constexpr std::int64_t kNow = 1700000000000;

TEST(AgentControllerSessionTest, StartsUnregistered) {
  AgentControllerSession session;
  EXPECT_EQ(session.machineId, "0");
  EXPECT_EQ(session.accountKey, "");
  EXPECT_EQ(session.controllerVersion, "");
  EXPECT_EQ(session.consecutiveFailures, 0u);
  EXPECT_EQ(session.timeSkew, 0);
  EXPECT_FALSE(session.metricDataSlot.busy());
  EXPECT_FALSE(session.metricRegistrationSlot.busy());
  EXPECT_FALSE(session.eventDataSlot.busy());
}

TEST(AgentControllerSessionTest, TimeSkewMovesOnlyBeyondOneSecond) {
  struct Case {
    const char* label;
    std::int64_t storedSkew;
    std::int64_t controllerTimestamp;
    std::int64_t skewAfter;
    bool told;
  };
  // The skew offered is the controller's timestamp minus kNow, and it is taken when it differs
  // from the stored one by more than 1000 ms. With 5000 stored, kNow + 4000 offers 4000: the
  // difference is exactly 1000, so 5000 stays. kNow itself offers 0, which is 5000 away and is
  // taken.
  const Case cases[] = {
      {"1000 ms ahead", 0, kNow + 1000, 0, false},
      {"1001 ms ahead", 0, kNow + 1001, 1001, true},
      {"1000 ms behind", 0, kNow - 1000, 0, false},
      {"1001 ms behind", 0, kNow - 1001, -1001, true},
      {"back to the local clock", 5000, kNow, 0, true},
      {"small move from a stored skew", 5000, kNow + 4000, 5000, false},
      {"no timestamp in the answer", 5000, 0, 5000, false},
      // A clock past the year 9999 is no clock: taken, the skew would
      // overflow the next skew-adjusted time.
      {"past the year 9999", 5000, 253402300800000, 5000, false},
      {"the largest timestamp", 5000, std::numeric_limits<std::int64_t>::max(), 5000, false},
      {"the year 9999", 0, 253402300799999, 253402300799999 - kNow, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AgentControllerSession session;
    session.setClock([] { return kNow; });
    session.timeSkew = c.storedSkew;
    SkewRecorder delegate;
    session.updateTimeSkew(c.controllerTimestamp, &delegate);
    EXPECT_EQ(session.timeSkew, c.skewAfter);
    // A change is announced once, with the new skew; an ignored timestamp makes no call.
    if (c.told) {
      EXPECT_EQ(delegate.skews, std::vector<std::int64_t>{c.skewAfter});
    } else {
      EXPECT_TRUE(delegate.skews.empty());
    }
  }
}

TEST(AgentControllerSessionTest, SkewAdjustedTimeAddsTheSkew) {
  AgentControllerSession session;
  std::int64_t now = kNow;
  // The clock reads now through a reference, so adding 60000 below moves the session's time while
  // the stored 2500 stays: 62500 in all.
  session.setClock([&now] { return now; });
  session.updateTimeSkew(kNow + 2500, nullptr);  // no delegate: only stored
  EXPECT_EQ(session.skewAdjustedTime(), kNow + 2500);
  now += 60000;
  EXPECT_EQ(session.skewAdjustedTime(), kNow + 62500);
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
