// Fuzz target of the SQL cleaner and the sensitive-data filters. clang's
// libFuzzer drives it in a ZENT_FUZZ build; sql_url_fuzz_driver.cc drives it
// with a bounded, seeded random search under CTest.
//
// Besides running clean under the sanitizers, every input must keep these:
// - the cleaned statement is never longer than the input, cleaning it again
//   changes nothing, and each quote left in it follows a backslash;
// - the input also steers a generator of well-formed statements of every
//   kind with one literal planted after a blank; that literal never survives.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/logger.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/sql_statement.h"

namespace {

using zent::agent::DataFilterSet;
using zent::agent::LogLevel;
using zent::agent::parseSqlStatement;

class QuietLogger : public zent::agent::Logger {
 public:
  void configure(const std::string&) override {}
  bool isEnabled(const std::string&, LogLevel) const override { return false; }
  void log(const std::string&, LogLevel, const std::string&) override {}
  void onLoggingError(const std::string&) override {}
};

[[noreturn]] void fail(const char* what, const std::string& input, const std::string& output) {
  std::fprintf(stderr, "fuzz property violated: %s\ninput (%zu bytes):", what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\noutput (%zu bytes):", output.size());
  for (unsigned char c : output) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void checkCleaned(const std::string& input) {
  const std::string cleaned = parseSqlStatement(input);
  if (cleaned.size() > input.size()) fail("cleaned statement longer than the input", input, cleaned);
  if (parseSqlStatement(cleaned) != cleaned) fail("cleaning is not idempotent", input, cleaned);
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    if ((cleaned[i] == '\'' || cleaned[i] == '"') && (i == 0 || cleaned[i - 1] != '\\')) {
      fail("a quote left without a backslash before it", input, cleaned);
    }
  }
}

// Reads choices from the input bytes, then zeros.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t pick(std::size_t n) { return (pos_ < size_ ? data_[pos_++] : 0) % n; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

const char* const kLeads[] = {"SELECT", "select distinct", "INSERT INTO t", "insert into t1 (a, b)",
                              "UPDATE t SET", "update s.t", "DELETE FROM t", "CREATE TABLE t", "drop user",
                              "ALTER USER bob", "{call p(", "{? = call f(", "SET", "GRANT ALL ON db TO",
                              "EXEC sp", "show", "", "WITH x AS (SELECT"};
const char* const kPieces[] = {"a", "t1", "s.t", "col_2", "Name", "where", "WHERE", "values", "set", "having",
                               "from", "and", "join", "on", "identified by", "password", "=", "<>", ",", "(",
                               ")", "*", "+", "-", "||", ";", "'x'", "'it\\'s'", "\"q\"", "''", "'a\"b'",
                               "1", "2.5", ".5", "1e3", "0x1f", "null", " ", "\t", "\n", "\r\n", "?"};
// Each with the text that must not appear in the cleaned statement.
const struct {
  const char* literal;
  const char* mark;
} kPlanted[] = {{"'zq7secret'", "zq7secret"}, {"\"zq7secret\"", "zq7secret"}, {"'zq7\\'secret'", "zq7"},
                {"97531", "97531"},          {"97531.25", "97531"},          {".97531", "97531"},
                {"97531e2", "97531"},        {"TRUE", "true"},               {"false", "false"},
                {"'zq7 where x = 1'", "zq7"}};

void checkPlantedLiteral(const std::uint8_t* data, std::size_t size) {
  Choices choices(data, size);
  std::string statement = kLeads[choices.pick(sizeof(kLeads) / sizeof(kLeads[0]))];
  const std::size_t count = choices.pick(24);
  const std::size_t plantAt = choices.pick(count + 1);
  const auto& planted = kPlanted[choices.pick(sizeof(kPlanted) / sizeof(kPlanted[0]))];
  for (std::size_t i = 0; i <= count; ++i) {
    if (i == plantAt) {
      statement += ' ';
      statement += planted.literal;
      statement += ' ';
    }
    if (i < count) statement += kPieces[choices.pick(sizeof(kPieces) / sizeof(kPieces[0]))];
  }
  const std::string cleaned = parseSqlStatement(statement);
  if (cleaned.find(planted.mark) != std::string::npos) fail("a planted literal survived", statement, cleaned);
}

const DataFilterSet& filters() {
  static QuietLogger logger;
  static const DataFilterSet set = [] {
    DataFilterSet s(logger);
    s.reset(R"({"urlFilters":[
        {"delimiter":"/","segment":"2","matchPattern":"^[0-9]+$","paramPattern":"sid|token"},
        {"delimiter":"/-.","segment":"3,1,9","matchPattern":"^a","paramPattern":"^p"},
        {"delimiter":"","segment":"1","matchPattern":"^x"},
        {"delimiter":"&?=","segment":"2,2,4","matchPattern":"","paramPattern":""}],
      "messageFilters":[{"messageType":"throwable","matchPattern":"card","redactionRegex":"[0-9]{4}"}],
      "dataFilters":[{"appliesTo":"http-headers","matchPattern":"auth|cookie"}]})");
    return s;
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkCleaned(input);
  checkPlantedLiteral(data, size);
  const DataFilterSet& set = filters();
  const std::string url = set.filterUrl(input);
  if (url.empty() && !input.empty() && input.find_first_not_of('/') != std::string::npos &&
      input.find('?') == std::string::npos) {
    fail("a URL filtered to nothing", input, url);
  }
  set.filterThrowable(input);
  set.filterHeader(input, input);
  return 0;
}
