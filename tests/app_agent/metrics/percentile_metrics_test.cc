// The percentile configuration of a business transaction's metrics, and the
// percentile container's registration and roll-up.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DtoBase.pb.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/metrics/percentile_metrics.h"
#include "metric_family_fixture.h"

namespace zent {
namespace agent {
namespace metrics {
namespace {

using com::corvanthine::ee::dto::pb::PercentileConfiguration;
using testing::FakeBusinessTransaction;

// Warnings are compared as whole texts, so this has to match the logged message character for
// character.
const std::string kPrecision = "Loss of precision, only integer percentile values suppported";

// Takes the value as text because the message shows it as printed: 1e9 appears as "1e+09", and
// 100.5 appears rounded, as "101".
std::string ignored(const std::string& value) {
  return "Ignored percentile value " + value + " (cannot exceed 100)";
}

// Sets the enabled flag explicitly, even to false. The case with the flag left unset has to build
// its message by hand.
PercentileConfiguration configuration(bool enabled, const std::vector<float>& values) {
  PercentileConfiguration c;
  c.set_enabled(enabled);
  for (float v : values) c.add_percentilevalues(v);
  return c;
}

class PercentileMetricsTest : public MetricFamilyTest {
 protected:
  std::vector<std::string> warnings() const {
    std::vector<std::string> texts;
    // The same logger also receives the registry's registration lines, so level and channel are
    // both checked to keep other output out of the comparison.
    for (const auto& line : logger_.lines())
      if (line.level == LogLevel::WARN && line.channel == "agent") texts.push_back(line.text);
    return texts;
  }
};

// In the first row 99.5 is not whole, so it warns and rounds to 100, the two 95s become one, and
// 120 is dropped with a warning. The result is 95 and 100, and warnings follow input order.
TEST_F(PercentileMetricsTest, ParsesTheConfiguredList) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Rounding comes before the range check: -0.3 becomes 0 and is kept, while 100.5 becomes 101,
  // which warns twice and is dropped. A tiny fraction such as 0.0004 rounds without a warning. As
  // 16-bit integers, 65586 and -65486 would both wrap to 50.
  const struct {
    const char* what;
    PercentileConfiguration config;
    std::vector<std::uint16_t> list;
    std::vector<std::string> warnings;
  } cases[] = {
      {"rounded, sorted, without duplicates", configuration(true, {99.5f, 95, 95.0f, 120}), {95, 100},
       {kPrecision, ignored("120")}},
      {"whole values in any order", configuration(true, {99, 50, 1, 50}), {1, 50, 99}, {}},
      {"bounds", configuration(true, {0, 100, 0.0004f}), {0, 100}, {}},
      {"disabled", configuration(false, {50, 99}), {}, {}},
      {"enabled without values", configuration(true, {}), {}, {}},
      {"without the enabled flag", [] {
         // An unset flag counts as disabled, so the valid value 50 is not taken over.
         PercentileConfiguration c;
         c.add_percentilevalues(50);
         return c;
       }(), {}, {}},
      // Floats outside what a percentile can be are dropped before they
      // become integers (they would wrap into the accepted range).
      {"not a number, infinite, negative, huge",
       configuration(true, {kNaN, kInf, -kInf, -5, 1e9f, 65586, -65486, 75}),
       {75},
       {ignored("nan"), ignored("inf"), ignored("-inf"), ignored("-5"), ignored("1e+09"), ignored("65586"),
        ignored("-65486")}},
      {"values that round into the range", configuration(true, {-0.3f, 100.4f, 100.5f}), {0, 100},
       {kPrecision, kPrecision, kPrecision, ignored("101")}},
  };
  for (const auto& c : cases) {
    logger_.clear();
    FakeBusinessTransaction bt(registry(), 12);
    BTMetrics metrics(bt, BTMetricsKey{});
    // A new container starts with 95 alone. This makes the rows that expect an empty list
    // meaningful: parsing has to remove the default.
    EXPECT_EQ(std::vector<std::uint16_t>{95}, metrics.percentileMetrics().percentiles()) << c.what;
    metrics.parsePercentileConfiguration(c.config);
    EXPECT_EQ(c.list, metrics.percentileMetrics().percentiles()) << c.what;
    EXPECT_EQ(c.warnings, warnings()) << c.what;
  }
}

// A new list replaces the old container: its metrics are given back, and
// once the business transaction is registered the new ones are registered
// at once, in list order.
TEST_F(PercentileMetricsTest, ReplacementReregistersTheNewList) {
  configure(7);
  FakeBusinessTransaction bt(registry(), 12);
  BTMetrics metrics(bt, BTMetricsKey{});
  const std::string p = "BTM|BTs|BT:12|Component:7|";

  // Nothing is registered yet, so this just swaps the list. The first recordCall then offers 99
  // and not the default 95.
  metrics.parsePercentileConfiguration(configuration(true, {99}));  // before registration
  metrics.recordCall(5);
  EXPECT_EQ(1u, queuedNames().count(p + "99th Percentile Response Time (ms)"));
  EXPECT_EQ(0u, queuedNames().count(p + "95th Percentile Response Time (ms)"));
  answerAll();

  forgetOffers();
  // 99 is in both lists but is offered again, because the whole container is replaced rather than
  // compared with the old one.
  metrics.parsePercentileConfiguration(configuration(true, {99, 50, 95}));
  EXPECT_EQ((std::vector<std::string>{p + "50th Percentile Response Time (ms)",
                                      p + "95th Percentile Response Time (ms)",
                                      p + "99th Percentile Response Time (ms)"}),
            offeredNames());
  // Seven metrics were registered before: six others and the old 99th. The three new percentiles
  // wait as pending until the next answer.
  EXPECT_EQ(6u, registry().registeredCount());  // the old 99th is gone
  EXPECT_EQ(3u, registry().pendingCount());

  // Disabling replaces the container with an empty one, which withdraws the three percentiles
  // still in the queue.
  metrics.parsePercentileConfiguration(configuration(false, {}));
  EXPECT_EQ(0u, registry().pendingCount());
}

// Percentiles roll up every minute, also without records, and start each
// minute with an empty store.
TEST_F(PercentileMetricsTest, RollsUpEveryMinuteAndResetsTheStore) {
  configure(7);
  FakeBusinessTransaction bt(registry(), 12);
  BTMetrics metrics(bt, BTMetricsKey{});
  metrics.parsePercentileConfiguration(configuration(true, {50, 99}));
  // Adds the time 7 three times, so with the 100 single calls below the store holds 103 samples.
  metrics.recordCalls(7, 3);
  for (int v = 1; v <= 100; ++v) metrics.recordCall(v);
  // Has to come before the first report, since unregistered metrics make no records.
  answerAll();

  const std::string p = "BTM|BTs|BT:12|Component:7|";
  auto records = report(metrics);
  const auto& median = records.at(p + "50th Percentile Response Time (ms)");
  EXPECT_EQ(103, median.count());
  EXPECT_EQ(1, median.min());
  EXPECT_EQ(100, median.max());
  // The sum is the percentile value times the count, not the total of the recorded times, which
  // would be 5071.
  EXPECT_EQ(median.current() * 103, median.sum());
  EXPECT_GT(records.at(p + "99th Percentile Response Time (ms)").current(), median.current());
  EXPECT_EQ(0, metrics.percentileMetrics().store().count());

  // The second report has no new calls. The percentile still sends a record, with count 0, while
  // "Calls per Minute" is left out.
  records = report(metrics);
  ASSERT_EQ(1u, records.count(p + "50th Percentile Response Time (ms)"));
  EXPECT_EQ(0, records.at(p + "50th Percentile Response Time (ms)").count());
  EXPECT_EQ(0u, records.count(p + "Calls per Minute"));
}

TEST_F(PercentileMetricsTest, EmptyListRegistersAndReportsNothing) {
  PercentileMetrics percentiles(registry(), {});
  percentiles.setNamePrefix("X|");
  percentiles.ensureRegistered();
  percentiles.record(5);
  // A count of zero or below adds nothing, so the store keeps the single sample from record(5).
  percentiles.recordTimes(5, 0);
  percentiles.recordTimes(5, -2);
  EXPECT_EQ(1, percentiles.store().count());
  EXPECT_TRUE(queuedNames().empty());
  // Reporting empties the store even when there is no percentile to send, which the last check
  // depends on.
  EXPECT_TRUE(report(percentiles).empty());
  EXPECT_EQ(0, percentiles.store().count());
}

}  // namespace
}  // namespace metrics
}  // namespace agent
}  // namespace zent
