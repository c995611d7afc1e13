/*
 * Checks named integer settings that can be changed at run time. Registering a name stores its
 * default and returns a handle; later updates, single or as the pairs of a NodeProperties message,
 * parse the text and store the result, and the handle then reads the new value. A name must be
 * registered before an update can reach it. Tests compare log text as well as values, so they call
 * clear on the logger to drop registration lines first.
 */
#include "agent/node_properties_manager.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <utility>
#include <vector>
#include <string>

#include "Common.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

// An optional single sign and decimal digits are accepted up to a magnitude of 2^64 - 1, and the
// resulting 64 bits are read as signed. That is looser than parseInt64, which refuses
// 9223372036854775808. The only words accepted are lower-case "true" and "false", and no
// surrounding blanks are allowed.
TEST(NodePropertyValueTest, ReadsIntegersAndBooleanTextsOnly) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  const Case cases[] = {
      {"80", true, 80},
      {"0", true, 0},
      {"+7", true, 7},
      {"-5", true, -5},
      {"-1", true, -1},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", true, INT64_MIN},        // same bits as 2^63
      {"18446744073709551615", true, -1},              // 2^64 - 1
      {"-18446744073709551615", true, 1},              // negated modulo 2^64
      {"18446744073709551616", false, 0},              // 2^64
      {"99999999999999999999", false, 0},              // twenty nines
      {"true", true, 1},
      {"false", true, 0},
      {"TRUE", false, 0},
      {"True", false, 0},
      {"yes", false, 0},
      {"1.0", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"--1", false, 0},
      {"1,000", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    std::int64_t value = 12345;
    EXPECT_EQ(parseNodePropertyValue(c.text, &value), c.ok) << "'" << c.text << "'";
    // What the output holds after a refusal is deliberately left unchecked; callers should look at
    // the return value first.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << "'" << c.text << "'";
    }
  }
}

// Collecting the names in a set drops duplicates, so its size matches the table size only when all
// names differ.
TEST(NodePropertiesManagerTest, TableHasTwentyOneDistinctNamesWithTheirDefaults) {
  std::set<std::string> names;
  for (const NodePropertyDefinition* d : kAllNodeProperties) names.insert(d->name);
  EXPECT_EQ(names.size(), kNumNodeProperties);
  EXPECT_EQ(names.count("disable-agent"), 0u);

  CapturingLogger logger;
  NodePropertiesManager manager(logger);
  for (const NodePropertyDefinition* d : kAllNodeProperties) {
    NodePropertyHandle handle = manager.registerProperty(*d);
    EXPECT_EQ(handle.value(), d->defaultValue) << d->name;
    if (d->kind == NodePropertyKind::BOOLEAN) {
      EXPECT_TRUE(d->defaultValue == 0 || d->defaultValue == 1) << d->name;
    }
  }
  EXPECT_EQ(std::string(kMetricLimits.name), "zentrovalis.agent.metricLimits");
  EXPECT_EQ(kMetricLimits.defaultValue, 5000);
  EXPECT_EQ(kMaxBusinessTransactions.defaultValue, 50);
  EXPECT_EQ(kMaxErrorSnapshotsPerMinute.defaultValue, 5);
  EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::DEBUG, "Register node property max-business-transactions: 50"));
  EXPECT_TRUE(logger.errors().empty());
}

TEST(NodePropertiesManagerTest, UpdatesLogChangeNoChangeAndRefusal) {
  CapturingLogger logger;
  NodePropertiesManager manager(logger);
  NodePropertyHandle bts = manager.registerProperty(kMaxBusinessTransactions);
  NodePropertyHandle rawSql = manager.registerProperty(kCaptureRawSql);
  logger.clear();

  manager.updateProperty("max-business-transactions", "80");
  EXPECT_EQ(*bts, 80);
  EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::INFO, "Updating node property max-business-transactions: 50 -> 80"));

  logger.clear();
  // The parsed numbers are compared, not the texts: "+80" equals the stored 80 and is logged as
  // unchanged.
  manager.updateProperty("max-business-transactions", "+80");
  EXPECT_EQ(logger.lines().size(), 1u);
  EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::DEBUG, "Ignoring unchanged property max-business-transactions: 80"));

  manager.updateProperty("capture-raw-sql", "true");
  EXPECT_TRUE(rawSql.isOn());
  EXPECT_EQ(*rawSql, 1);
  // Each refused text must leave the 1 stored earlier. The log is cleared in every pass so that a
  // warning for one text can't satisfy the check for the next.
  for (const char* bad : {"TRUE", "yes", "1.0", " 1", ""}) {
    logger.clear();
    manager.updateProperty("capture-raw-sql", bad);
    EXPECT_EQ(*rawSql, 1) << bad;
    EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::WARN,
                           std::string("Unsupported node property value capture-raw-sql: ") + bad))
        << bad;
  }
  // A boolean accepts any integer; its holder treats non-zero as on.
  manager.updateProperty("capture-raw-sql", "7");
  EXPECT_EQ(*rawSql, 7);
  // The property's kind plays no part in parsing: a numeric limit takes "true" as 1, and 2^64 - 1
  // wraps to -1.
  manager.updateProperty("max-business-transactions", "true");
  EXPECT_EQ(*bts, 1);
  manager.updateProperty("max-business-transactions", "18446744073709551615");
  EXPECT_EQ(*bts, -1);
}

using NodeProperties = com::corvanthine::ee::dto::pb::NodeProperties;

// Pairs go into a repeated field, so order and duplicate names are kept, which the in-order test
// below relies on.
NodeProperties answer(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  NodeProperties properties;
  properties.set_timestamp(1234);
  for (const auto& p : pairs) {
    auto* pair = properties.add_namevaluepairs();
    pair->set_name(p.first);
    pair->set_value(p.second);
  }
  return properties;
}

// Five pairs produce four log lines. The limit goes from 50 to 60, the unregistered
// "disable-agent" leaves no trace, "x" is refused and the backends limit stays at 300, the second
// 60 is unchanged because the first is already stored, and 70 then replaces 60. One bad pair does
// not stop those after it.
TEST(NodePropertiesManagerTest, AppliesAnswerPairsInOrderEachAgainstTheValueStoredThen) {
  CapturingLogger logger;
  NodePropertiesManager manager(logger);
  NodePropertyHandle bts = manager.registerProperty(kMaxBusinessTransactions);
  NodePropertyHandle backends = manager.registerProperty(kMaxDiscoveredBackends);
  logger.clear();

  manager.updateProperties(answer({}));
  EXPECT_TRUE(logger.lines().empty());

  manager.updateProperties(answer({{"max-business-transactions", "60"},
                                   {"disable-agent", "true"},
                                   {"max-discovered-backends", "x"},
                                   {"max-business-transactions", "60"},
                                   {"max-business-transactions", "70"}}));
  EXPECT_EQ(*bts, 70);
  EXPECT_EQ(*backends, 300);
  std::vector<std::string> texts;
  for (const auto& line : logger.lines()) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Updating node property max-business-transactions: 50 -> 60",
                                             "Unsupported node property value max-discovered-backends: x",
                                             "Ignoring unchanged property max-business-transactions: 60",
                                             "Updating node property max-business-transactions: 60 -> 70"}));

  // A pair without a value reads as the empty text and is refused.
  NodeProperties noValue;
  noValue.add_namevaluepairs()->set_name("max-business-transactions");
  logger.clear();
  manager.updateProperties(noValue);
  EXPECT_EQ(*bts, 70);
  EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::WARN, "Unsupported node property value max-business-transactions: "));
}

// An update never creates an entry. The update to 80 is lost, so registering the name afterwards
// gives the default of 50.
TEST(NodePropertiesManagerTest, UnregisteredNamesAreIgnoredSilently) {
  CapturingLogger logger;
  NodePropertiesManager manager(logger);
  NodePropertyHandle limit = manager.registerProperty(kMetricLimits);
  logger.clear();
  manager.updateProperty("disable-agent", "true");
  manager.updateProperty("max-business-transactions", "80");  // not registered here
  manager.updateProperty("zentrovalis.agent.metriclimits", "1");  // names are case-sensitive
  EXPECT_TRUE(logger.lines().empty());
  EXPECT_EQ(*limit, 5000);
  // Not added either: registering it now starts from its default.
  EXPECT_EQ(manager.registerProperty(kMaxBusinessTransactions).value(), 50);
}

// A repeated name is logged as an error but the call still returns a usable handle. The
// registration line with 999 comes first, then the assertion, and the stored 301 wins over the new
// default. Both handles refer to the same entry, as the final update to 5 shows.
TEST(NodePropertiesManagerTest, SecondRegistrationKeepsFirstEntryAndReportsIt) {
  CapturingLogger logger;
  NodePropertiesManager manager(logger);
  NodePropertyHandle first = manager.registerProperty("max-discovered-backends", 300);
  manager.updateProperty("max-discovered-backends", "301");
  logger.clear();
  NodePropertyHandle second = manager.registerProperty("max-discovered-backends", 999);
  EXPECT_EQ(second.value(), 301);
  EXPECT_EQ(first.value(), 301);
  const auto lines = logger.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Register node property max-discovered-backends: 999");
  EXPECT_EQ(lines[1].level, LogLevel::ERROR);
  EXPECT_EQ(lines[1].text.rfind("Assertion \"(insert.second)\" failed at ", 0), 0u) << lines[1].text;
  // The expected text holds a source file name and line number, so moving that assertion within
  // node_properties_manager.cc means updating this string.
  EXPECT_NE(lines[1].text.find("node_properties_manager.cc:46: "), std::string::npos) << lines[1].text;
  manager.updateProperty("max-discovered-backends", "5");
  EXPECT_EQ(first.value(), 5);
  EXPECT_EQ(second.value(), 5);
}

// Handles refer to entries inside the manager, so entries must not move when more are added. A
// container that relocates its elements on growth would break the early handle during the 2000
// registrations.
TEST(NodePropertiesManagerTest, HandlesStayValidAsTheTableGrows) {
  CapturingLogger logger;
  logger.setMinLevel(LogLevel::ERROR);
  NodePropertiesManager manager(logger);
  NodePropertyHandle early = manager.registerProperty("early", 1);
  for (int i = 0; i < 2000; ++i) manager.registerProperty("p" + std::to_string(i), i);
  manager.updateProperty("early", "42");
  EXPECT_EQ(early.value(), 42);
}

// The logger is made to throw only after registration, so the failure hits the update's own
// message. The new value must be stored all the same, the exception must not leave updateProperty,
// and its text must end up in the logger's error list.
TEST(NodePropertiesManagerTest, LoggingFailureDoesNotUndoTheUpdate) {
  CapturingLogger logger;
  NodePropertiesManager manager(logger);
  NodePropertyHandle bts = manager.registerProperty(kMaxBusinessTransactions);
  logger.throwOnLog("disk full");
  manager.updateProperty("max-business-transactions", "80");
  EXPECT_EQ(*bts, 80);
  ASSERT_EQ(logger.errors().size(), 1u);
  EXPECT_NE(logger.errors()[0].find("disk full"), std::string::npos);
}

}  // namespace
}  // namespace agent
}  // namespace zent
