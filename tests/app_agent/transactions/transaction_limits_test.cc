/*
 * Checks how TransactionLimits exposes agent settings that live in a NodePropertiesManager.
 * Constructing the limits object on a manager registers the properties, which the first test sees
 * through the captured log lines. The second test then changes values through the manager and
 * reads them back through the same limits object, so a getter that cached its value at
 * construction would fail.
 */
#include "app_agent/transactions/transaction_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/log.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

TEST(TransactionLimitsTest, RegistersTheSevenPropertiesInOrderWithTheirDefaults) {
  CapturingLogger logger;
  NodePropertiesManager manager(logger);
  TransactionLimits limits(manager);

  std::vector<std::string> registered;
  // A result of 0 from rfind with start position 0 means the line begins with the prefix, so other
  // log lines do not disturb the exact order compared below.
  for (const auto& line : logger.lines())
    if (line.text.rfind("Register node property ", 0) == 0) registered.push_back(line.text);
  const std::vector<std::string> expected = {
      "Register node property max-business-transactions: 50",
      "Register node property max-exit-calls-per-snapshot: 2000",
      "Register node property max-jdbc-calls-per-snapshot: 500",
      "Register node property max-call-elements-per-snapshot: 5000",
      "Register node property capture-raw-sql: 0",
      "Register node property dev-mode-suspend-cpm: 500",
      "Register node property support-thread-addId-chain: 1",
  };
  EXPECT_EQ(registered, expected);

  EXPECT_EQ(limits.maxBusinessTransactions(), 50u);
  EXPECT_EQ(limits.maxExitCallsPerSnapshot(), 2000u);
  EXPECT_EQ(limits.maxJdbcCallsPerSnapshot(), 500u);
  EXPECT_EQ(limits.maxCallElementsPerSnapshot(), 5000u);
  EXPECT_FALSE(limits.captureRawSql());
  EXPECT_EQ(limits.devModeSuspendCpm(), 500);
  EXPECT_TRUE(limits.supportThreadAddIdChain());
}

TEST(TransactionLimitsTest, ReadsLiveValuesZeroAndNegatives) {
  CapturingLogger logger;
  NodePropertiesManager manager(logger);
  TransactionLimits limits(manager);

  manager.updateProperty("capture-raw-sql", "1");
  EXPECT_TRUE(limits.captureRawSql());
  manager.updateProperty("max-call-elements-per-snapshot", "7");
  EXPECT_EQ(limits.maxCallElementsPerSnapshot(), 7u);
  // Unlike the sizes in the table below, this getter hands a negative value through unchanged.
  manager.updateProperty("dev-mode-suspend-cpm", "-3");
  EXPECT_EQ(limits.devModeSuspendCpm(), -3);

  // Zero is a real limit; a negative size reads as its default, never as unlimited.
  struct Case {
    const char* name;
    // The member pointer lets one loop drive the four size getters, so each must keep this exact
    // signature.
    std::uint64_t (TransactionLimits::*read)() const;
    std::uint64_t defaultValue;
  };
  const Case cases[] = {
      {"max-business-transactions", &TransactionLimits::maxBusinessTransactions, 50},
      {"max-exit-calls-per-snapshot", &TransactionLimits::maxExitCallsPerSnapshot, 2000},
      {"max-jdbc-calls-per-snapshot", &TransactionLimits::maxJdbcCallsPerSnapshot, 500},
      {"max-call-elements-per-snapshot", &TransactionLimits::maxCallElementsPerSnapshot, 5000},
  };
  for (const Case& c : cases) {
    // Zero goes first so that the default expected after "-1" cannot be a value left over from
    // before: max-jdbc-calls-per-snapshot reads 500, then 0, then 500 again.
    manager.updateProperty(c.name, "0");
    EXPECT_EQ((limits.*c.read)(), 0u) << c.name;
    manager.updateProperty(c.name, "-1");
    EXPECT_EQ((limits.*c.read)(), c.defaultValue) << c.name;
  }

  struct Flag {
    const char* value;
    bool on;
  };
  // Any non-zero number turns a flag on, even "-1", while the text "false" reads as off. It
  // follows "2", so the off result shows a real change.
  for (const Flag& f : {Flag{"0", false}, Flag{"1", true}, Flag{"-1", true}, Flag{"2", true}, Flag{"false", false}}) {
    manager.updateProperty("support-thread-addId-chain", f.value);
    EXPECT_EQ(limits.supportThreadAddIdChain(), f.on) << f.value;
    manager.updateProperty("capture-raw-sql", f.value);
    EXPECT_EQ(limits.captureRawSql(), f.on) << f.value;
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
