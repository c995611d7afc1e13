#include "app_agent/exit_calls/sql_statement.h"

#include <gtest/gtest.h>

#include "support/sql_url_cases.h"

namespace zent {
namespace agent {
namespace {

TEST(SqlStatementTest, CleansEveryTableRow) {
  for (const auto& c : testing::sqlCases()) {
    SCOPED_TRACE(c.what);
    const std::string cleaned = parseSqlStatement(c.statement);
    EXPECT_EQ(cleaned, c.cleaned);
    EXPECT_LE(cleaned.size(), c.statement.size());
    EXPECT_EQ(parseSqlStatement(cleaned), cleaned);
  }
}

TEST(SqlStatementTest, LowerCasesAsciiOnly) {
  // Bytes above 0x7f are not letters to the cleaner, whatever the locale.
  EXPECT_EQ(parseSqlStatement("SELECT \xC4 FROM T"), "select \xC4 from t");
}

TEST(SqlStatementTest, EmbeddedNulAndLongInput) {
  const std::string withNul("select 'a\0b' from t where x = 1", 31);
  EXPECT_EQ(parseSqlStatement(withNul), "select ? from t where x = ?");
  std::string longStatement = "select a from t where a in (";
  for (int i = 0; i < 100000; ++i) longStatement += "12345,";
  longStatement += "0)";
  const std::string cleaned = parseSqlStatement(longStatement);
  EXPECT_EQ(cleaned.find_first_of("012345"), std::string::npos);
}

}  // namespace
}  // namespace agent
}  // namespace zent
