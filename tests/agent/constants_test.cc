/*
 * Compares the agent's constant tables, texts and small lookup functions with values written out
 * by hand, so a moved row or an edited text fails a test. Name tables are read by enum or by bare
 * number, which ties each tested name to its position. The version pattern and the threshold
 * lookup run over case tables that include near misses.
 */
#include "agent/constants.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

namespace zent {
namespace agent {
namespace {

TEST(ConstantsTest, EumFieldNamesByRowAndForm) {
  EXPECT_STREQ("i", kEumMetadataFieldNames[EUM_BT_ID][kEumShortForm]);
  EXPECT_STREQ("btId", kEumMetadataFieldNames[EUM_BT_ID][kEumLongForm]);
  EXPECT_STREQ("btERT", kEumMetadataFieldNames[EUM_BT_ERT][kEumLongForm]);
  EXPECT_STREQ("s", kEumMetadataFieldNames[EUM_SERVER_SNAPSHOT_TYPE][kEumShortForm]);
}

TEST(ConstantsTest, ControllerVersionPatternGroups) {
  struct Case {
    const char* text;
    bool matches;
    const char* groups[4];  // null: group unmatched
  };
  const Case cases[] = {
      {"4-5-15", true, {"4", "5", "15", nullptr}},
      {"4-5-15-1234", true, {"4", "5", "15", "-1234"}},
      {"10-0-0", true, {"10", "0", "0", nullptr}},
      {"4.5.15", false, {}},
      {"4-5", false, {}},
      {"4-5-x", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    boost::smatch m;
    // The match results hold iterators into the searched text, so it must be a named string that
    // outlives the reads of m.
    const std::string text = c.text;
    ASSERT_EQ(c.matches, boost::regex_match(text, m, controllerVersionPattern()));
    if (!c.matches) continue;
    // Index 0 is the whole match, hence m[g + 1] below: "4-5-15-1234" leaves "-1234", dash
    // included, in m[4].
    ASSERT_EQ(5u, m.size());
    for (int g = 0; g < 4; ++g) {
      if (c.groups[g]) {
        EXPECT_TRUE(m[g + 1].matched);
        EXPECT_EQ(c.groups[g], m[g + 1].str());
      } else {
        EXPECT_FALSE(m[g + 1].matched);
      }
    }
  }
  EXPECT_EQ(&controllerVersionPattern(), &controllerVersionPattern());
}

TEST(ConstantsTest, NameTablesIndexedByValue) {
  EXPECT_STREQ("MARKED_AS_TIMEDOUT", kOperationStateNames[7]);
  EXPECT_STREQ("PENDING", kOperationStateNames[0]);
  EXPECT_STREQ("BT_SNAPSHOT_ERROR", kSnapshotKindNames[3]);
  EXPECT_STREQ("VERY_SLOW", kUserExperienceNames[2]);
  EXPECT_STREQ("SNAPSHOT_COUNTER", kOverflowKindNames[1]);
}

TEST(ConstantsTest, ThresholdKindIsExactAndCaseSensitive) {
  const std::pair<const char*, int> cases[] = {
      {"PERCENTAGE_DEVIATION", 1}, {"STATIC", 2}, {"STANDARD_DEVIATION", 3}, {"static", 0},
      {"STATIC ", 0},              {"", 0},       {"standard_deviation", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, thresholdKindFromText(c.first)) << c.first;
}

TEST(ConstantsTest, BuiltTextsAndSets) {
  EXPECT_EQ(34u, kMultipartBoundary.size());
  EXPECT_EQ("multipart/form-data; boundary=ZJrTlGrk9SZkZNsjGnGAxSIM-ixYV0gFeW", kContentTypeFileUpload);
  EXPECT_EQ(22u, kSqlDelimiters.size());
  // Tries values on both sides of the accepted 3 and 4, a negative one included.
  for (int t = -1; t < 8; ++t) EXPECT_EQ(t == 3 || t == 4, isMessagingExitType(t)) << t;
}

}  // namespace
}  // namespace agent
}  // namespace zent
