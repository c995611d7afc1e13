/*
 * Pins the exact text a CorrelationHeader hands to the next tier. The tests build a header from
 * received text, in part through setValue() and removeValue(), and compare toString() with a full
 * string, so the order of the pairs and the absence of others are both checked. The last test
 * covers resetKeepingTimestamp(), which has to clear state derived at construction or cached by a
 * getter as well as the pairs themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "app_agent/transactions/correlation_header.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

constexpr std::int64_t kOurComponent = 9;

class CorrelationHeaderOutgoingTest : public ::testing::Test {
 protected:
  CorrelationHeader make(const std::string& text) { return CorrelationHeader(text, kOurComponent, logger_); }
  CapturingLogger logger_;
};

TEST_F(CorrelationHeaderOutgoingTest, WritesPairsInTheFixedOrderWithoutEmptyValues) {
  // Set in a scrambled order, with an empty "esubtype" and a key of no one's.
  auto header = make("");
  const char* const pairs[][2] = {
      {"tcip", "4"},       {"tcop", "1:3"},      {"cidto", "{[UNRESOLVED][44]}"}, {"esubtype", ""},
      {"etypeorder", "HTTP"}, {"cidfrom", "5"},  {"unresolvedexitid", "44"},      {"exitguid", "1"},
      {"guid", "g-1"},     {"donotresolve", "true"}, {"devmodeenabled", "true"}, {"snapenable", "true"},
      {"btname", "ignored"}, {"btid", "12"},     {"ts", "100"},                   {"acctguid", "acct"},
      {"ctrlguid", "ctrl"}, {"appId", "3"},      {"other", "x"},
  };
  for (const auto& p : pairs) header.setValue(p[0], p[1]);
  // The order comes from the header and not from the calls: tcip is set first and written last.
  // Three pairs are missing on purpose: the empty esubtype, the unknown key "other", and btname,
  // which gives way to btid=12.
  EXPECT_EQ(header.toString(),
            "appId=3*ctrlguid=ctrl*acctguid=acct*ts=100*btid=12*snapenable=true*devmodeenabled=true*"
            "donotresolve=true*guid=g-1*exitguid=1*unresolvedexitid=44*cidfrom=5*etypeorder=HTTP*"
            "cidto={[UNRESOLVED][44]}*tcop=1:3*tcip=4");
}

TEST_F(CorrelationHeaderOutgoingTest, TransactionWithoutIdGoesByNameWithAutoMatch) {
  auto header = make("appId=3*btname=checkout*bttype=NODEJS_WEB*btcomp=15*guid=g");
  // mcvalue is written although it is empty, the exception to the rule that empty values are left
  // out.
  EXPECT_EQ(header.toString(), "appId=3*btname=checkout*bttype=NODEJS_WEB*btcomp=15*mctype=auto*mcvalue=*guid=g");
  header.setValue("btid", "");  // an empty id counts as none
  header.removeValue("btcomp");
  EXPECT_EQ(header.toString(), "appId=3*btname=checkout*bttype=NODEJS_WEB*mctype=auto*mcvalue=*guid=g");
}

TEST_F(CorrelationHeaderOutgoingTest, NoTxDetectWritesOnlyItselfAndDebug) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The presence of the notxdetect key selects the short form, even when its value is false or
  // empty. If both values are empty, the result falls back to notxdetect=true instead of an empty
  // text.
  const Case cases[] = {
      {"appId=3*btid=12*notxdetect=true", "notxdetect=true"},
      {"appId=3*btid=12*notxdetect=false*debug=on*guid=g", "notxdetect=false*debug=on"},
      {"appId=3*notxdetect=*debug=on", "debug=on"},
      {"appId=3*btid=12*notxdetect=*debug=", "notxdetect=true"},  // nothing written
  };
  for (const auto& c : cases) EXPECT_EQ(make(c.in).toString(), c.out) << c.in;

  auto copy = make("appId=3*btid=12*guid=g");
  copy.setValue("notxdetect", "true");  // as a disabled exit call does on its copy
  EXPECT_EQ(copy.toString(), "notxdetect=true");
}

TEST_F(CorrelationHeaderOutgoingTest, ResetKeepsOnlyANonEmptyTimestamp) {
  auto header = make(
      "appId=7*acctguid=other*ts=1700000000000*btid=12*guid=g*exitguid=3*unresolvedexitid=44*cidfrom=5*"
      "cidto={[UNRESOLVED][44]}*etypeorder=HTTP*donotresolve=true*tcip=4,5");
  // These assertions make sure each piece of state is really filled, otherwise the checks after
  // the reset would pass without proving anything.
  ASSERT_EQ(header.getExitGuid(), "3");  // cached before the reset
  ASSERT_FALSE(header.getExitChain().empty());
  ASSERT_TRUE(header.hasThreadCorrelation());
  ASSERT_TRUE(header.isDoNotResolve());
  ASSERT_EQ(header.getUnresolvedExitId(), 44);

  header.resetKeepingTimestamp();
  EXPECT_EQ(header.pairCount(), 1u);
  EXPECT_EQ(header.getValue("ts"), "1700000000000");
  EXPECT_EQ(header.getExitGuid(), "");
  EXPECT_TRUE(header.getExitChain().empty());
  EXPECT_FALSE(header.hasThreadCorrelation() || header.isDoNotResolve() || header.isSameApp() ||
               header.isCrossApp());
  EXPECT_EQ(header.getUnresolvedExitId(), 0);

  // A ts key without a value is dropped too, so no pair remains and the header counts as empty.
  auto emptyTs = make("appId=7*ts=*btid=12");
  emptyTs.resetKeepingTimestamp();
  EXPECT_TRUE(emptyTs.isEmpty());

  auto noTs = make("appId=7*btid=12");
  noTs.resetKeepingTimestamp();
  EXPECT_TRUE(noTs.isEmpty());
}

}  // namespace
}  // namespace agent
}  // namespace zent
